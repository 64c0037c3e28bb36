# What the SASL tests run: an exchange driven from C against the public header.
add_executable(sasl-c-example sasl_c_example.c)
set_target_properties(sasl-c-example PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(sasl-c-example PRIVATE -Wstrict-prototypes -Wmissing-prototypes -pedantic -Werror)
target_link_libraries(sasl-c-example PRIVATE axo-sasl-shared)

# The SMTP service that real SMTP clients authenticate against (tests and make demo).
add_executable(smtp-sasl-server smtp_sasl_server.cc
               ${PROJECT_SOURCE_DIR}/clients/sasltest/sasltest_base64.cc)
target_include_directories(smtp-sasl-server PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(smtp-sasl-server PRIVATE axo-sasl axo-v2client nub axo-protocol)
