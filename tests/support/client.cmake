# What the client tests run: fake modules that answer what a test prepared, C programs built
# against the public client headers, and an allocator that fails on demand.
add_executable(canned-module canned_module.cc)
add_executable(fake-udp fake_udp.cc)

# The examples link the shared libraries, as outside C programs do.
foreach(example client-c-example:axo-v2client-shared client-c-v1-example:axo-v1client-shared)
  string(REPLACE ":" ";" pair ${example})
  list(GET pair 0 exe)
  list(GET pair 1 lib)
  string(REPLACE "-" "_" source ${exe})
  add_executable(${exe} ${source}.c)
  set_target_properties(${exe} PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_compile_options(${exe} PRIVATE -Wstrict-prototypes -Wmissing-prototypes -pedantic -Werror)
  target_link_libraries(${exe} PRIVATE ${lib})
endforeach()

add_library(axo-failalloc SHARED failalloc.c)
