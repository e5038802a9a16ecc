# vtr_platform: the Linux layers in place of the Windows services: folders,
# seal, random bytes, operating-system error texts, the owner of a file
# descriptor (unique_fd.hpp), files replaced whole or not at all, and for the
# system-wide VPN the TUN device, rtnetlink and helper processes.
set(VTR_PLATFORM_SOURCES
  ${VTR_SRC}/platform/folders.cpp
  ${VTR_SRC}/platform/open_files.cpp
  ${VTR_SRC}/platform/process.cpp
  ${VTR_SRC}/platform/random.cpp
  ${VTR_SRC}/platform/replace_file.cpp
  ${VTR_SRC}/platform/rtnetlink.cpp
  ${VTR_SRC}/platform/seal.cpp
  ${VTR_SRC}/platform/tun_device.cpp
)

add_library(vtr_platform STATIC ${VTR_PLATFORM_SOURCES})
target_link_libraries(vtr_platform PUBLIC vtr_error Boost::headers PRIVATE PkgConfig::SODIUM)
target_include_directories(vtr_platform PUBLIC ${VTR_SRC})
