# axo-qmail-local in lookup mode against a large installation, beside the local-socket floor.
add_executable(qmail-bench ${CMAKE_CURRENT_LIST_DIR}/qmail_bench.cc)
target_link_libraries(qmail-bench PRIVATE axo-bench-support)
set_target_properties(qmail-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${AXO_BENCH_DIR})
add_dependencies(qmail-bench axo-qmail-local)
if(TARGET axo-fakeserve-local)
  add_dependencies(qmail-bench axo-fakeserve-local)
endif()
