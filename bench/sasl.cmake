# A PLAIN exchange through libaxo-sasl against the bare client call it makes.
add_executable(sasl-bench ${CMAKE_CURRENT_LIST_DIR}/sasl_bench.cc)
target_include_directories(sasl-bench PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
# The shared libraries, as an outside program links them: the stand-in for the client call is
# found before the library's own through the dynamic linker.
target_link_libraries(sasl-bench PRIVATE axo-sasl-shared axo-v2client-shared nub-shared
                                         axo-protocol-shared axo-bench-support ${CMAKE_DL_LIBS})
set_target_properties(sasl-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${AXO_BENCH_DIR})
add_dependencies(sasl-bench axo-pwfile-local)
