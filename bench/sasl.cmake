# A PLAIN exchange through libaxo-sasl against the bare client call it makes.
add_executable(sasl-bench ${CMAKE_CURRENT_LIST_DIR}/sasl_bench.cc)
target_include_directories(sasl-bench PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(sasl-bench PRIVATE axo-sasl axo-v2client nub axo-protocol axo-bench-support ${CMAKE_DL_LIBS})
set_target_properties(sasl-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${AXO_BENCH_DIR})
add_dependencies(sasl-bench axo-pwfile-local)
