vtr_add_test(wireguard_unit_tests LABEL unit
  SOURCES
    ${VTR_TESTS}/wireguard/crypto_test.cpp
    ${VTR_TESTS}/wireguard/noise_test.cpp
    ${VTR_TESTS}/wireguard/handshake_test.cpp
    ${VTR_TESTS}/wireguard/timers_test.cpp
    ${VTR_TESTS}/wireguard/fuzz_test.cpp
  LIBS vtr_wireguard)

# libFuzzer exists only with clang; gcc builds leave the target out. The engine's sources
# are compiled into the target so that the fuzzer sees their coverage.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  get_target_property(VTR_WIREGUARD_SOURCES vtr_wireguard SOURCES)
  add_executable(wireguard_fuzz_datagram ${VTR_TESTS}/wireguard/fuzz_datagram.cpp ${VTR_WIREGUARD_SOURCES})
  target_compile_options(wireguard_fuzz_datagram PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(wireguard_fuzz_datagram PRIVATE -fsanitize=fuzzer,address,undefined)
  target_include_directories(wireguard_fuzz_datagram PRIVATE ${VTR_SRC} ${VTR_TESTS})
  target_link_libraries(wireguard_fuzz_datagram PRIVATE vtr_error PkgConfig::SODIUM OpenSSL::Crypto GTest::gtest)
endif()

vtr_add_test(wireguard_interop_tests LABEL integration
  SOURCES ${VTR_TESTS}/wireguard/interop_test.cpp
  LIBS vtr_wireguard vtr_testbed)
