vtr_add_test(transfer_tests LABEL unit
  SOURCES ${VTR_TESTS}/transfer/crypto_test.cpp ${VTR_TESTS}/transfer/exported_plant_test.cpp
          ${VTR_TESTS}/transfer/export_file_test.cpp ${VTR_TESTS}/transfer/files_test.cpp
  LIBS vtr_transfer PkgConfig::SODIUM)

# The cross-check runs Debian's python3 (python3-argon2, python3-cryptography
# live in its dist-packages), not a python3 that PATH may put first.
find_program(VTR_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VTR_PYTHON3)
  find_program(VTR_PYTHON3 NAMES python3)
endif()
if(NOT VTR_PYTHON3)
  set(VTR_PYTHON3 "")
endif()
vtr_add_test(transfer_cross_check LABEL integration
  SOURCES ${VTR_TESTS}/transfer/cross_check_test.cpp
  LIBS vtr_transfer)
target_compile_definitions(transfer_cross_check PRIVATE
  VTR_PYTHON3="${VTR_PYTHON3}" VTR_CROSS_CHECK_SCRIPT="${VTR_TESTS}/transfer/cross_check.py")

vtr_add_fuzz(export_container SOURCES ${VTR_TESTS}/transfer/fuzz_export_container.cpp LIBS vtr_transfer)
vtr_add_fuzz(export_payload SOURCES ${VTR_TESTS}/transfer/fuzz_export_payload.cpp LIBS vtr_transfer)
vtr_add_fuzz(exchange_import SOURCES ${VTR_TESTS}/transfer/fuzz_exchange_import.cpp LIBS vtr_transfer vtr_plant_editing)
