# axo-pwfile per request in command mode, and one check through a comparison program.
add_executable(pwfile-bench ${CMAKE_CURRENT_LIST_DIR}/pwfile_bench.cc)
target_include_directories(pwfile-bench PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(pwfile-bench PRIVATE axo-pwcmp)
set_target_properties(pwfile-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${AXO_BENCH_DIR})
add_dependencies(pwfile-bench axo-pwfile fake-pwcmp)
