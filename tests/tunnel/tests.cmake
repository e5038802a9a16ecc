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
vtr_add_fuzz(wg_config SOURCES ${VTR_TESTS}/tunnel/fuzz_wg_config.cpp LIBS vtr_tunnel)
vtr_add_fuzz(tunnel_delivery SOURCES ${VTR_TESTS}/tunnel/fuzz_delivery.cpp LIBS vtr_tunnel vtr_wireguard vtr_runtime)
