# vtr_update: the program's own updates without a window: the release
# manifest, minisign signatures, HTTPS fetches and the install of a new
# executable in place. Beast is compiled in https_fetch.cpp only.
add_library(vtr_update STATIC
  ${VTR_SRC}/update/https_fetch.cpp
  ${VTR_SRC}/update/install.cpp
  ${VTR_SRC}/update/manifest.cpp
  ${VTR_SRC}/update/minisign.cpp
  ${VTR_SRC}/update/updater.cpp)
target_link_libraries(vtr_update PUBLIC vtr_error PRIVATE vtr_json vtr_text vtr_platform vtr_runtime vtr_asio OpenSSL::SSL
  OpenSSL::Crypto PkgConfig::SODIUM)
target_include_directories(vtr_update PUBLIC ${VTR_SRC})
