# The auth sockets against the bare client call, and their workers under hashing load.
if(TARGET axo-authd AND TARGET axo-saslauthd)
  add_executable(fronts_bench ${CMAKE_CURRENT_LIST_DIR}/fronts_bench.cc)
  target_include_directories(fronts_bench PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(fronts_bench PRIVATE axo-v2client nub axo-protocol axo-bench-support)
  set_target_properties(fronts_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${AXO_BENCH_DIR})
  add_dependencies(fronts_bench axo-authd axo-saslauthd axo-pwfile-local)
endif()
