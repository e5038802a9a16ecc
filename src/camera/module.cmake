# vtr_camera: the camera client (HTTP messages, Basic and Digest
# authentication, the Reolink JSON interface, picture paths and snapshots),
# the camera proxy with its picture server and the cameras' web proxies, and
# pan/tilt/zoom with presets.
add_library(vtr_camera STATIC
  ${VTR_SRC}/camera/auth.cpp
  ${VTR_SRC}/camera/body_framing.cpp
  ${VTR_SRC}/camera/client.cpp
  ${VTR_SRC}/camera/http.cpp
  ${VTR_SRC}/camera/proxy.cpp
  ${VTR_SRC}/camera/ptz.cpp
  ${VTR_SRC}/camera/reolink.cpp
  ${VTR_SRC}/camera/snapshot.cpp
  ${VTR_SRC}/camera/web_proxy.cpp)
target_link_libraries(vtr_camera PUBLIC vtr_link vtr_tunnel vtr_text vtr_plants vtr_json vtr_platform vtr_log vtr_error
  vtr_runtime vtr_asio nlohmann_json::nlohmann_json OpenSSL::Crypto)
target_include_directories(vtr_camera PUBLIC ${VTR_SRC})
