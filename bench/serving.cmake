# The servers' own cost with a module that does nothing (axo-null in every flavour, never
# installed), workers under hashing load, and the load and fault run.
axo_module(null NOINSTALL SOURCES ${CMAKE_CURRENT_LIST_DIR}/null_module.cc)
add_executable(serving_bench ${CMAKE_CURRENT_LIST_DIR}/serving_bench.cc)
target_include_directories(serving_bench PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(serving_bench PRIVATE axo-v2client axo-bench-support)
set_target_properties(serving_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${AXO_BENCH_DIR})
add_dependencies(serving_bench axo-null axo-null-local axo-null-udp axo-pwfile-local floor-command)
