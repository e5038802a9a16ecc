set(VTR_UPDATE_TESTS ${VTR_TESTS}/update)

vtr_add_test(update_unit_tests LABEL unit
  SOURCES ${VTR_UPDATE_TESTS}/manifest_test.cpp ${VTR_UPDATE_TESTS}/resolve_reference_test.cpp
  LIBS vtr_update)

# Against a release server on loopback with a CA of its own and packages
# signed with keys that Debian's minisign makes for the test.
vtr_add_test(update_integration_tests LABEL integration
  SOURCES ${VTR_UPDATE_TESTS}/update_integration_test.cpp
  LIBS vtr_update)
target_compile_definitions(update_integration_tests PRIVATE
  VTR_RELEASE_SERVER="${VTR_UPDATE_TESTS}/release_server.py")
vtr_add_fuzz(update_manifest SOURCES ${VTR_UPDATE_TESTS}/fuzz_manifest.cpp LIBS vtr_update)
vtr_add_fuzz(update_fetch_sign SOURCES ${VTR_UPDATE_TESTS}/fuzz_fetch_sign.cpp LIBS vtr_update)
vtr_add_fuzz(update_https SOURCES ${VTR_UPDATE_TESTS}/fuzz_https_answers.cpp LIBS vtr_update vtr_text OpenSSL::SSL OpenSSL::Crypto)
