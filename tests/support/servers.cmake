# The server tests' fake module in every flavour (axo-fakeserve, -local, -udp), and a preloaded
# shim that makes one chosen system call fail.
axo_module(fakeserve NOINSTALL SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fakeserve.cc)

add_library(failcall SHARED failcall.c)
target_link_libraries(failcall PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(failcall PROPERTIES C_VISIBILITY_PRESET default)
