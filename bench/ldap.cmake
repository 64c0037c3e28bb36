# axo-ldap-local per request on a slapd of 10,000 entries, beside the local-socket floor plus the
# same search (and bind) through libldap on kept connections.
if(TARGET axo-ldap AND TARGET axo-slapd)
  add_executable(ldap-bench ${CMAKE_CURRENT_LIST_DIR}/ldap_bench.cc)
  target_include_directories(ldap-bench PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(ldap-bench PRIVATE axo-bench-support axo-slapd PkgConfig::LDAP)
  target_compile_options(ldap-bench PRIVATE -Wno-missing-field-initializers)
  set_target_properties(ldap-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${AXO_BENCH_DIR})
  add_dependencies(ldap-bench axo-ldap-local)
endif()
