# axo-pwfile per request in command mode, and one check through a comparison program.
add_executable(pwfile-bench ${CMAKE_CURRENT_LIST_DIR}/pwfile_bench.cc)
target_include_directories(pwfile-bench PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(pwfile-bench PRIVATE axo-pwcmp axo-bench-support)
set_target_properties(pwfile-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${AXO_BENCH_DIR})
add_dependencies(pwfile-bench axo-pwfile fake-pwcmp)

# axo-pwfile per request over each transport through the client library, plain and yescrypt,
# against the transports' floors and crypt_rn on the same hash.
add_executable(pwfile-transports-bench ${CMAKE_CURRENT_LIST_DIR}/pwfile_transports_bench.cc)
target_include_directories(pwfile-transports-bench PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(pwfile-transports-bench PRIVATE axo-v2client axo-bench-support crypt)
set_target_properties(pwfile-transports-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${AXO_BENCH_DIR})
add_dependencies(pwfile-transports-bench axo-pwfile axo-pwfile-local axo-pwfile-udp floor-command)
