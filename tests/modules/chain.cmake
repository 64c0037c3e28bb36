# axo-chain over fake modules and real ones, in command mode and as a local-socket server.
axo_test(chain_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chain_test.cc
          ${PROJECT_SOURCE_DIR}/tests/client/client_fixture.cc
          ${PROJECT_SOURCE_DIR}/tests/module/server_harness.cc)
add_dependencies(chain_test axo-chain axo-chain-local axo-pwfile axo-pwfile-local axo-testclient
                 canned-module fake-module)
