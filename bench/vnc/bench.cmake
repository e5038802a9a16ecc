# The VNC bridge against websockify; needs the VNC test peers (tests on).
if(TARGET vtr_vnc_test_support)
  add_executable(vnc_bench ${CMAKE_CURRENT_LIST_DIR}/vnc_bench.cpp)
  target_link_libraries(vnc_bench PRIVATE vtr_ws_proxy vtr_vnc_test_support)
endif()
