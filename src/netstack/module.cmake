# The in-process TCP/IP stack: lwIP from Debian's source package (fetched by
# scripts/fetch-lwip.sh into third_party/lwip-src), built with our own options
# (lwip_port/), and vtr_netstack, the C++ face the tunnel uses.
set(VTR_LWIP_DIR ${CMAKE_CURRENT_LIST_DIR}/../../third_party/lwip-src)
cmake_path(NORMAL_PATH VTR_LWIP_DIR)
if(NOT EXISTS ${VTR_LWIP_DIR}/src/core/tcp.c OR NOT EXISTS ${VTR_LWIP_DIR}/src/include/lwip/tcp.h)
  message(FATAL_ERROR
    "The lwIP source is missing in ${VTR_LWIP_DIR}. "
    "Fetch it with `bash scripts/fetch-lwip.sh` (`make deps` does this), then run cmake again.")
endif()

set(VTR_LWIP_CORE
  core/def.c core/inet_chksum.c core/init.c core/ip.c core/mem.c core/memp.c core/netif.c
  core/pbuf.c core/stats.c core/sys.c core/tcp.c core/tcp_in.c core/tcp_out.c core/timeouts.c
  core/ipv4/icmp.c core/ipv4/ip4.c core/ipv4/ip4_addr.c core/ipv4/ip4_frag.c
  core/ipv6/icmp6.c core/ipv6/inet6.c core/ipv6/ip6.c core/ipv6/ip6_addr.c core/ipv6/ip6_frag.c
  core/ipv6/nd6.c)
list(TRANSFORM VTR_LWIP_CORE PREPEND ${VTR_LWIP_DIR}/src/)

# lwIP itself, compiled as C. Its headers are for C translation units (and
# C++ ones that include no system socket headers): see lwip_glue.h.
add_library(vtr_lwip STATIC
  ${VTR_LWIP_CORE}
  ${VTR_SRC}/netstack/lwip_port/sys_arch.c
  ${VTR_SRC}/netstack/lwip_port/hooks.c
  ${VTR_SRC}/netstack/lwip_port/checksum.c
  ${VTR_SRC}/netstack/lwip_port/lwip_log.cpp)
target_include_directories(vtr_lwip PUBLIC ${VTR_SRC}/netstack/lwip_port ${VTR_LWIP_DIR}/src/include)
target_include_directories(vtr_lwip PRIVATE ${VTR_SRC})
target_link_libraries(vtr_lwip PRIVATE vtr_log)
# Warnings of lwIP's own code are its maintainers' business; ours stay on.
set_source_files_properties(${VTR_LWIP_CORE} PROPERTIES COMPILE_OPTIONS "-w")

add_library(vtr_netstack STATIC
  ${VTR_SRC}/netstack/net_stack.cpp
  ${VTR_SRC}/netstack/lwip_glue.c)
target_include_directories(vtr_netstack PUBLIC ${VTR_SRC})
target_link_libraries(vtr_netstack PUBLIC vtr_asio vtr_error PRIVATE vtr_lwip vtr_log)
