vtr_add_test(tunnel_wg_config_test LABEL unit
  SOURCES
    ${VTR_TESTS}/tunnel/ip_text_test.cpp
    ${VTR_TESTS}/tunnel/base64_strict_test.cpp
    ${VTR_TESTS}/tunnel/wg_config_test.cpp
  LIBS vtr_tunnel)
