# A comparison program that records what it receives and answers as its environment says.
add_executable(fake-pwcmp ${CMAKE_CURRENT_LIST_DIR}/fake_pwcmp.cc)

# A preloaded free() that reports freed blocks still holding a marker text.
add_library(freespy SHARED ${CMAKE_CURRENT_LIST_DIR}/freespy.c)
set_target_properties(freespy PROPERTIES C_VISIBILITY_PRESET default)
