# vtr_service: the system-wide VPN: the line protocol, the service process
# with its TUN adapter, routes and DNS, and the program's client side.
add_library(vtr_service STATIC
  ${VTR_SRC}/service/adapter_network.cpp
  ${VTR_SRC}/service/data_path.cpp
  ${VTR_SRC}/service/msg.cpp
  ${VTR_SRC}/service/service_client.cpp
  ${VTR_SRC}/service/vpn_service.cpp)
target_link_libraries(vtr_service PUBLIC vtr_error vtr_json vtr_text vtr_runtime vtr_platform vtr_tunnel vtr_wireguard vtr_link vtr_log vtr_asio
  OpenSSL::Crypto)
target_include_directories(vtr_service PUBLIC ${VTR_SRC})
