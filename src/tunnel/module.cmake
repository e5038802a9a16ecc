# vtr_tunnel: the WireGuard configuration and the in-process tunnel. Sources of the area go into VTR_TUNNEL_SOURCES; what
# they need beyond Asio gets a target_link_libraries line of its own below.
set(VTR_TUNNEL_SOURCES
  ${VTR_SRC}/tunnel/wg_config.cpp
  ${VTR_SRC}/tunnel/ensure_tunnel.cpp
  ${VTR_SRC}/tunnel/tunnel_task.cpp
  ${VTR_SRC}/tunnel/datagram_batch.cpp
  ${VTR_SRC}/tunnel/socket_readiness.cpp
  ${VTR_SRC}/tunnel/tunnel_link.cpp
)

add_library(vtr_tunnel STATIC ${VTR_TUNNEL_SOURCES})
target_link_libraries(vtr_tunnel PUBLIC vtr_error vtr_text vtr_asio)
# The tunnel task runs on the network thread.
target_link_libraries(vtr_tunnel PUBLIC vtr_runtime)
# The in-process tunnel: the WireGuard engine and the user-space stack.
target_link_libraries(vtr_tunnel PUBLIC vtr_wireguard vtr_netstack vtr_log vtr_platform vtr_link)
target_include_directories(vtr_tunnel PUBLIC ${VTR_SRC})
