vtr_add_test(wireguard_unit_tests LABEL unit
  SOURCES
    ${VTR_TESTS}/wireguard/crypto_test.cpp
    ${VTR_TESTS}/wireguard/noise_test.cpp
    ${VTR_TESTS}/wireguard/handshake_test.cpp
    ${VTR_TESTS}/wireguard/timers_test.cpp
    ${VTR_TESTS}/wireguard/fuzz_test.cpp
  LIBS vtr_wireguard)

vtr_add_fuzz(datagram SOURCES ${VTR_TESTS}/wireguard/fuzz_datagram.cpp LIBS vtr_wireguard GTest::gtest)

vtr_add_test(wireguard_interop_tests LABEL integration
  SOURCES ${VTR_TESTS}/wireguard/interop_test.cpp
  LIBS vtr_wireguard vtr_testbed)
