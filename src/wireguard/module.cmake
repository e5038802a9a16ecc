add_library(vtr_wireguard STATIC
  ${VTR_SRC}/wireguard/cookie.cpp
  ${VTR_SRC}/wireguard/crypto.cpp
  ${VTR_SRC}/wireguard/errors.cpp
  ${VTR_SRC}/wireguard/noise.cpp
  ${VTR_SRC}/wireguard/replay.cpp
  ${VTR_SRC}/wireguard/session.cpp
  ${VTR_SRC}/wireguard/timers.cpp
  ${VTR_SRC}/wireguard/tunnel.cpp)
target_link_libraries(vtr_wireguard PUBLIC vtr_error PkgConfig::SODIUM OpenSSL::Crypto)
target_include_directories(vtr_wireguard PUBLIC ${VTR_SRC})
