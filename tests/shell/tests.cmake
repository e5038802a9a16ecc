set(VTR_SHELL_TESTS ${VTR_TESTS}/shell)

vtr_embed_tables(OUTPUT ${CMAKE_BINARY_DIR}/generated/fixture_assets.cpp DIST ${VTR_SHELL_TESTS}/fixture_dist
  ASSETS_FUNCTION fixture_assets ICONS_FUNCTION fixture_icon_images)

vtr_add_test(shell_unit_tests LABEL unit
  SOURCES ${VTR_SHELL_TESTS}/asset_serving_test.cpp
          ${VTR_SHELL_TESTS}/bridge_protocol_test.cpp
          ${VTR_SHELL_TESTS}/config_test.cpp
          ${VTR_SHELL_TESTS}/process_test.cpp
          ${VTR_SHELL_TESTS}/single_instance_test.cpp
          ${CMAKE_BINARY_DIR}/generated/fixture_assets.cpp
  LIBS vtr_shell_core vtr_update)
vtr_update_settings(shell_unit_tests ENDPOINTS ${VANTIRO_UPDATE_ENDPOINTS} PUBKEY ${VANTIRO_UPDATE_PUBKEY})

vtr_add_fuzz(bridge_message SOURCES ${VTR_SHELL_TESTS}/fuzz_bridge_message.cpp LIBS vtr_shell_core)
vtr_add_fuzz(second_start SOURCES ${VTR_SHELL_TESTS}/fuzz_second_start.cpp LIBS vtr_shell_core)

# A build without the front end fails with a clear message instead of
# embedding nothing.
add_test(NAME shell_embed_refuses_missing_page
  COMMAND vtr_embed_assets --dist ${VTR_SHELL_TESTS}/no-such-dist --out ${CMAKE_BINARY_DIR}/generated/none.cpp)
set_tests_properties(shell_embed_refuses_missing_page PROPERTIES LABELS unit
  PASS_REGULAR_EXPRESSION "index.html is missing; build the front end first")

if(VANTIRO_SHELL AND TARGET vtr_shell_gtk)
  # The shell with a stand-in app core, for its own end-to-end tests.
  add_executable(vtr_shell_stub_app ${VTR_SHELL_TESTS}/stub_app.cpp)
  target_link_libraries(vtr_shell_stub_app PRIVATE vtr_shell_gtk)
  vtr_update_settings(vtr_shell_stub_app ENDPOINTS ${VANTIRO_UPDATE_ENDPOINTS} PUBKEY ${VANTIRO_UPDATE_PUBKEY})
endif()
