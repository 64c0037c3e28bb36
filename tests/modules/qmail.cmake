# axo-qmail in its three builds, and its lookaside lines.
axo_test(qmail_module_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/qmail_test.cc
          ${PROJECT_SOURCE_DIR}/modules/qmail/qmail_lookaside.cc
          ${PROJECT_SOURCE_DIR}/tests/qmail/qmail_fixture.cc
          ${PROJECT_SOURCE_DIR}/tests/module/server_harness.cc)
add_dependencies(qmail_module_test axo-qmail axo-qmail-local axo-qmail-udp failcall)
