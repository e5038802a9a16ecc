# vtr_transfer: the plant exchange files (export file format, the export and
# import steps, import merge).
# ICU: the full Unicode lower-case mapping that compares plant names.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)

add_library(vtr_transfer STATIC
  ${VTR_SRC}/transfer/crypto.cpp
  ${VTR_SRC}/transfer/exchange.cpp
  ${VTR_SRC}/transfer/export_file.cpp
  ${VTR_SRC}/transfer/exported_plant.cpp
  ${VTR_SRC}/transfer/files.cpp
  ${VTR_SRC}/transfer/merge.cpp)
target_link_libraries(vtr_transfer
  PUBLIC vtr_plants vtr_json vtr_asio
  PRIVATE vtr_plant_editing vtr_runtime vtr_tunnel vtr_platform vtr_text PkgConfig::ARGON2 OpenSSL::Crypto PkgConfig::ICU)
target_include_directories(vtr_transfer PUBLIC ${VTR_SRC})
target_compile_definitions(vtr_transfer PRIVATE VTR_PROGRAM_VERSION="${PROJECT_VERSION}")
