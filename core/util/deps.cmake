find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(kb_core PUBLIC OpenSSL::Crypto)
