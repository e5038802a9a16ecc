# vtr_ws_proxy: opening a VNC session, the WebSocket bridge for the embedded
# viewer and the external-viewer port. Beast is compiled in
# websocket_bridge.cpp only.
add_library(vtr_ws_proxy STATIC
  ${VTR_SRC}/ws_proxy/connect.cpp
  ${VTR_SRC}/ws_proxy/external_viewer.cpp
  ${VTR_SRC}/ws_proxy/websocket_bridge.cpp)
target_link_libraries(vtr_ws_proxy PUBLIC vtr_rfb_diag vtr_runtime vtr_link vtr_tunnel vtr_plants vtr_platform vtr_text vtr_log
  vtr_asio OpenSSL::Crypto)
target_include_directories(vtr_ws_proxy PUBLIC ${VTR_SRC})
