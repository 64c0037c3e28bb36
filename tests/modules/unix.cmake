axo_test(unix_test SOURCES unix_test.cc)
add_dependencies(unix_test axo-unix)
