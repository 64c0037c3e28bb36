# The password comparison, the password file's lines, and axo-pwfile run end to end.
axo_test(pwfile_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pwcmp_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/pwcmp_response_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/pwfile_db_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/pwfile_test.cc
          ${PROJECT_SOURCE_DIR}/modules/pwfile/pwfile_db.cc
  LIBS axo-pwcmp)

add_dependencies(pwfile_test freespy)
