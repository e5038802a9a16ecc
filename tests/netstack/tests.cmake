# The in-process TCP/IP stack: in memory against a tiny lwIP server (unit),
# and through a TUN device against Linux's own TCP in a namespace (integration).
add_library(vtr_test_lwip_peer STATIC ${VTR_TESTS}/netstack/lwip_peer.c)
target_include_directories(vtr_test_lwip_peer PUBLIC ${VTR_TESTS})
target_link_libraries(vtr_test_lwip_peer PUBLIC vtr_lwip)

vtr_add_test(netstack_unit_tests LABEL unit
  SOURCES ${VTR_TESTS}/netstack/net_stack_test.cpp ${VTR_TESTS}/netstack/checksum_test.cpp
    ${VTR_TESTS}/netstack/scripted_peer_test.cpp
  LIBS vtr_netstack vtr_test_lwip_peer)

vtr_add_test(netstack_tun_tests LABEL integration
  SOURCES ${VTR_TESTS}/netstack/tun_test.cpp
  LIBS vtr_netstack vtr_asio)

vtr_add_fuzz(tcp_input SOURCES ${VTR_TESTS}/netstack/fuzz_tcp_input.cpp LIBS vtr_netstack)
