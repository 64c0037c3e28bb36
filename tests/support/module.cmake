# A command-mode module whose answers the test chooses through its environment.
add_executable(fake-module fake_module.cc)
axo_runtime(fake-module)
target_link_libraries(fake-module PRIVATE axo-module)
