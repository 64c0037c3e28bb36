# The module servers against their floors, and a load run against the local-socket server.
add_executable(servers_bench servers_bench.cc)
target_link_libraries(servers_bench PRIVATE axo-bench-support)
set_target_properties(servers_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${AXO_BENCH_DIR})
add_dependencies(servers_bench axo-unix-local axo-unix-udp)
# The test module shows the server's own cost, without an account database behind it.
if(TARGET axo-fakeserve-local)
  add_dependencies(servers_bench axo-fakeserve-local axo-fakeserve-udp)
endif()
