# Virtual-user records and the password conversion, on their own.
axo_test(boxkeep_records_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/virtual_user_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/convert_password_test.cc
          ${PROJECT_SOURCE_DIR}/modules/boxkeep/virtual_user.cc
          ${PROJECT_SOURCE_DIR}/modules/boxkeep/convert_password.cc
  LIBS nub)
