# A comparison program that records what it receives and answers as its environment says.
add_executable(fake-pwcmp ${CMAKE_CURRENT_LIST_DIR}/fake_pwcmp.cc)
