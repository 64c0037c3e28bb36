# axo-boxkeep: the converting first authentication in a large database beside tinycdb's cdb -c,
# and the UDP build per request against the UDP floor.
if(TARGET axo-boxkeep)
  add_executable(boxkeep-bench ${CMAKE_CURRENT_LIST_DIR}/boxkeep_bench.cc)
  target_include_directories(boxkeep-bench PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(boxkeep-bench PRIVATE axo-v2client axo-bench-support)
  set_target_properties(boxkeep-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${AXO_BENCH_DIR})
  add_dependencies(boxkeep-bench axo-boxkeep axo-boxkeep-udp)
endif()
