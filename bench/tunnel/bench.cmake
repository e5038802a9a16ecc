if(TARGET vtr_testbed)
  add_executable(tunnel_bench ${CMAKE_CURRENT_LIST_DIR}/tunnel_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/delay_relay.cpp)
  target_link_libraries(tunnel_bench PRIVATE vtr_tunnel vtr_link vtr_ws_proxy vtr_rfb_diag vtr_testbed)
  target_include_directories(tunnel_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
endif()

add_executable(packet_bench ${CMAKE_CURRENT_LIST_DIR}/packet_bench.cpp)
target_link_libraries(packet_bench PRIVATE vtr_wireguard vtr_lwip vtr_platform)
