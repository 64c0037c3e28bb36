add_executable(floor-command floor_command.c)
# A plain C program: no run path, so the loader goes straight to the system's libc.
set_target_properties(floor-command PROPERTIES INSTALL_RPATH "")
add_executable(null-module null_module.cc)
axo_runtime(null-module)
target_link_libraries(null-module PRIVATE axo-module)
add_executable(command_bench command_bench.cc)
target_link_libraries(command_bench PRIVATE axo-bench-support)
set_target_properties(floor-command null-module command_bench
                      PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${AXO_BENCH_DIR})
add_dependencies(command_bench floor-command null-module axo-unix)
