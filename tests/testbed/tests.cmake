# The network-namespace test bed, shared by every integration test that needs real peers.
add_library(vtr_testbed STATIC ${VTR_TESTS}/testbed/netns.cpp ${VTR_TESTS}/testbed/tunnel_bed.cpp)
target_include_directories(vtr_testbed PUBLIC ${VTR_TESTS} ${VTR_SRC})
target_link_libraries(vtr_testbed PUBLIC vtr_error Threads::Threads PkgConfig::SODIUM)
