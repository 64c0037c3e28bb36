# What a start costs: command-mode axo-pwfile against the C child over two pipes, and
# axo-checkpassword in front of axo-pwfile-local against a C child with the local-socket floor.
add_executable(floor-checkpassword ${CMAKE_CURRENT_LIST_DIR}/floor_checkpassword.c)
set_target_properties(floor-checkpassword PROPERTIES INSTALL_RPATH "")
add_executable(start-bench ${CMAKE_CURRENT_LIST_DIR}/start_bench.cc)
target_include_directories(start-bench PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(start-bench PRIVATE axo-bench-support)
set_target_properties(floor-checkpassword start-bench
                      PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${AXO_BENCH_DIR})
add_dependencies(start-bench floor-checkpassword floor-command axo-pwfile axo-pwfile-local
                 axo-checkpassword)
