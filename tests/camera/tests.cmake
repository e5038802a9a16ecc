# The fake camera, shared by the camera tests (and later by the proxy tests).
add_library(vtr_camera_test_support STATIC ${VTR_TESTS}/camera/fake_camera.cpp)
target_include_directories(vtr_camera_test_support PUBLIC ${VTR_TESTS} ${VTR_SRC})
target_link_libraries(vtr_camera_test_support PUBLIC vtr_plants vtr_asio nlohmann_json::nlohmann_json OpenSSL::Crypto)

vtr_add_test(camera_tests LABEL unit
  SOURCES ${VTR_TESTS}/camera/auth_test.cpp ${VTR_TESTS}/camera/body_framing_test.cpp ${VTR_TESTS}/camera/client_test.cpp ${VTR_TESTS}/camera/http_test.cpp ${VTR_TESTS}/camera/proxy_test.cpp ${VTR_TESTS}/camera/ptz_test.cpp
    ${VTR_TESTS}/camera/reolink_test.cpp ${VTR_TESTS}/camera/snapshot_test.cpp ${VTR_TESTS}/camera/web_proxy_test.cpp
  LIBS vtr_camera vtr_camera_test_support)
vtr_add_test(camera_lighttpd_tests LABEL integration
  SOURCES ${VTR_TESTS}/camera/lighttpd_test.cpp
  LIBS vtr_camera vtr_camera_test_support vtr_tunnel vtr_runtime vtr_testbed OpenSSL::Crypto)

vtr_add_fuzz(camera_http_head SOURCES ${VTR_TESTS}/camera/fuzz_http_head.cpp LIBS vtr_camera)
vtr_add_fuzz(camera_auth SOURCES ${VTR_TESTS}/camera/fuzz_auth.cpp LIBS vtr_camera)
vtr_add_fuzz(camera_answers SOURCES ${VTR_TESTS}/camera/fuzz_answers.cpp LIBS vtr_camera)
vtr_add_fuzz(camera_proxy SOURCES ${VTR_TESTS}/camera/fuzz_proxy.cpp LIBS vtr_camera)
# camera_web through wireguard-go to lighttpd with Digest, in the test bed.
vtr_add_test(camera_web_tunnel_tests LABEL integration
  SOURCES ${VTR_TESTS}/camera/web_proxy_tunnel_test.cpp
  LIBS vtr_lib vtr_camera_test_support vtr_testbed OpenSSL::Crypto)

# The fake camera as a program, for the tests in the real window.
add_executable(vtr_fake_camera ${VTR_TESTS}/camera/fake_camera_main.cpp)
target_link_libraries(vtr_fake_camera PRIVATE vtr_camera_test_support)
vtr_add_fuzz(camera_servers SOURCES ${VTR_TESTS}/camera/fuzz_servers.cpp LIBS vtr_camera vtr_tunnel)
