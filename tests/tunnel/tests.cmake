vtr_add_test(tunnel_wg_config_test LABEL unit
  SOURCES ${VTR_TESTS}/tunnel/wg_config_test.cpp
  LIBS vtr_tunnel)

vtr_add_test(tunnel_datagram_batch_test LABEL unit
  SOURCES ${VTR_TESTS}/tunnel/datagram_batch_test.cpp
  LIBS vtr_tunnel)

vtr_add_test(tunnel_integration_test LABEL integration
  SOURCES ${VTR_TESTS}/tunnel/tunnel_integration_test.cpp
  LIBS vtr_tunnel vtr_link vtr_testbed)

vtr_add_test(tunnel_wg_config_fuzz_test LABEL unit
  SOURCES ${VTR_TESTS}/tunnel/wg_config_fuzz_test.cpp
  LIBS vtr_tunnel)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(tunnel_fuzz_wg_config ${VTR_TESTS}/tunnel/fuzz_wg_config.cpp)
  target_compile_options(tunnel_fuzz_wg_config PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(tunnel_fuzz_wg_config PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(tunnel_fuzz_wg_config PRIVATE vtr_tunnel)
endif()
