# Virtual-user records and the password conversion, on their own.
axo_test(boxkeep_records_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/virtual_user_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/convert_password_test.cc
          ${PROJECT_SOURCE_DIR}/modules/boxkeep/virtual_user.cc
          ${PROJECT_SOURCE_DIR}/modules/boxkeep/convert_password.cc
  LIBS nub)

# axo-boxkeep end to end, on qmail installations the tests build, in all three flavours.
if(TARGET axo-boxkeep)
  axo_test(boxkeep_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/boxkeep_test.cc
            ${PROJECT_SOURCE_DIR}/tests/qmail/qmail_fixture.cc
            ${PROJECT_SOURCE_DIR}/tests/module/server_harness.cc
    LIBS axo-protocol)
  add_dependencies(boxkeep_test axo-boxkeep axo-boxkeep-local axo-boxkeep-udp)
endif()
