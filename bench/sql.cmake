# The SQL modules per lookup beside the local-socket floor plus the direct query, and per request
# in command mode.
if(TARGET axo-sqlite AND TARGET axo-pgsql AND TARGET axo-db-servers)
  add_executable(sql-bench ${CMAKE_CURRENT_LIST_DIR}/sql_bench.cc)
  target_include_directories(sql-bench PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(sql-bench PRIVATE axo-bench-support axo-db-servers SQLite::SQLite3
                                          PostgreSQL::PostgreSQL)
  target_compile_options(sql-bench PRIVATE -Wno-missing-field-initializers)
  set_target_properties(sql-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${AXO_BENCH_DIR})
  add_dependencies(sql-bench axo-sqlite axo-sqlite-local axo-pgsql axo-pgsql-local floor-command)
endif()
