# Test peers shared by the VNC tests and the benchmark: a WebSocket and RFB
# viewer, Xvnc, and a fake VNC server.
add_library(vtr_vnc_test_support STATIC
  ${VTR_TESTS}/ws_proxy/rfb_client.cpp
  ${VTR_TESTS}/ws_proxy/vnc_servers.cpp
  ${VTR_TESTS}/ws_proxy/ws_client.cpp)
target_include_directories(vtr_vnc_test_support PUBLIC ${VTR_TESTS} ${VTR_SRC})
target_link_libraries(vtr_vnc_test_support PUBLIC vtr_testbed vtr_lib vtr_asio OpenSSL::Crypto)

vtr_add_test(ws_proxy_tests LABEL unit
  SOURCES ${VTR_TESTS}/ws_proxy/bridge_test.cpp ${VTR_TESTS}/ws_proxy/connect_test.cpp
    ${VTR_TESTS}/ws_proxy/listener_test.cpp
  LIBS vtr_ws_proxy vtr_vnc_test_support)
vtr_add_test(ws_proxy_xvnc_tests LABEL integration
  SOURCES ${VTR_TESTS}/ws_proxy/xvnc_test.cpp
  LIBS vtr_ws_proxy vtr_vnc_test_support)
vtr_add_test(ws_proxy_tunnel_tests LABEL integration
  SOURCES ${VTR_TESTS}/ws_proxy/tunnel_vnc_test.cpp
  LIBS vtr_ws_proxy vtr_vnc_test_support)

vtr_add_fuzz(ws_upgrade SOURCES ${VTR_TESTS}/ws_proxy/fuzz_ws_upgrade.cpp LIBS vtr_ws_proxy)
vtr_add_fuzz(ws_bridge SOURCES ${VTR_TESTS}/ws_proxy/fuzz_ws_bridge.cpp LIBS vtr_ws_proxy vtr_tunnel)
