# The answer cache: cached logins of a yescrypt account through axo-pwfile-local against the local
# floor, first logins against uncached ones, and the hit rate.
add_executable(cache-bench ${CMAKE_CURRENT_LIST_DIR}/cache_bench.cc)
target_include_directories(cache-bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(cache-bench PRIVATE axo-bench-support)
set_target_properties(cache-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${AXO_BENCH_DIR})
add_dependencies(cache-bench axo-pwfile-local)
# The test module shows the server's own share, without a database or a cache.
if(TARGET axo-fakeserve-local)
  add_dependencies(cache-bench axo-fakeserve-local)
endif()

# The cache's own cost per request, in-process, without sockets.
add_executable(cache-request-bench ${CMAKE_CURRENT_LIST_DIR}/cache_request_bench.cc)
target_include_directories(cache-request-bench PRIVATE ${PROJECT_SOURCE_DIR}
                           ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(cache-request-bench PRIVATE axo-module-core axo-module-cache nub
                      axo-protocol)
set_target_properties(cache-request-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${AXO_BENCH_DIR})
