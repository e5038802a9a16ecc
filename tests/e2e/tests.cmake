# End-to-end tests: the real program under Xvfb, driven by WebKitWebDriver.
# Each test class is one ctest entry, so they run in parallel on their own
# displays. Later areas add their own <name>_test.py beside shell_test.py and
# list it here. (vtr_shell_stub_app comes from tests/shell/tests.cmake.)
if(NOT VANTIRO_SHELL OR NOT TARGET vtr_shell_gtk)
  return()
endif()
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  return()
endif()

pkg_check_modules(X11 IMPORTED_TARGET x11)
if(X11_FOUND)
  add_executable(vtr_e2e_close_window ${VTR_TESTS}/e2e/close_window.cpp)
  target_link_libraries(vtr_e2e_close_window PRIVATE PkgConfig::X11)
  set(VTR_E2E_CLOSE_WINDOW $<TARGET_FILE:vtr_e2e_close_window>)
endif()

if(TARGET vantiro)
  set(VTR_E2E_PROGRAM $<TARGET_FILE:vantiro>)
else()
  set(VTR_E2E_PROGRAM $<TARGET_FILE:vtr_shell_stub_app>)
endif()

# A second build of the program that trusts the updater tests' own key and
# asks release servers on loopback; the update test installs its packages
# into a copy of it.
set(VTR_E2E_UPDATE_PORT 47613)
if(TARGET vantiro)
  add_executable(vantiro_update_fixture ${VTR_SRC}/main.cpp)
  target_link_libraries(vantiro_update_fixture PRIVATE vtr_lib vtr_shell)
  target_compile_definitions(vantiro_update_fixture PRIVATE VANTIRO_WITH_SHELL=1)
  file(READ ${VTR_TESTS}/update/keys/test.pub.b64 vtr_test_pubkey)
  string(STRIP "${vtr_test_pubkey}" vtr_test_pubkey)
  vtr_update_settings(vantiro_update_fixture
    ENDPOINTS https://localhost:${VTR_E2E_UPDATE_PORT}/latest.json https://localhost:${VTR_E2E_UPDATE_PORT}/second.json
    PUBKEY ${vtr_test_pubkey})
  set(VTR_E2E_UPDATE_PROGRAM $<TARGET_FILE:vantiro_update_fixture>)
endif()

# The programs run under the German locale of the users' desktops; its set-up
# generates the locale where the machine lacks it.
add_test(NAME e2e.locale COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/ensure-locale.sh)
set_tests_properties(e2e.locale PROPERTIES LABELS e2e FIXTURES_SETUP e2e_locale)

# vtr_add_e2e(MODULE name CLASSES class...)
function(vtr_add_e2e)
  cmake_parse_arguments(E "" "MODULE" "CLASSES" ${ARGN})
  foreach(class IN LISTS E_CLASSES)
    add_test(NAME e2e.${E_MODULE}.${class}
      COMMAND Python3::Interpreter -m unittest -v ${E_MODULE}.${class}
      WORKING_DIRECTORY ${VTR_TESTS}/e2e)
    set_tests_properties(e2e.${E_MODULE}.${class} PROPERTIES
      LABELS e2e
      TIMEOUT 300
      FIXTURES_REQUIRED e2e_locale
      ENVIRONMENT "VTR_PROGRAM=${VTR_E2E_PROGRAM};VTR_STUB_PROGRAM=$<TARGET_FILE:vtr_shell_stub_app>;VTR_DIST=${VANTIRO_DIST_DIR};VTR_TEST_ARTIFACTS=${CMAKE_SOURCE_DIR}/test-artifacts;VTR_CLOSE_WINDOW=${VTR_E2E_CLOSE_WINDOW};VTR_UPDATE_PROGRAM=${VTR_E2E_UPDATE_PROGRAM};VTR_UPDATE_PORT=${VTR_E2E_UPDATE_PORT};VTR_UPDATE_KEYS=${VTR_TESTS}/update/keys;VTR_RELEASE_SERVER=${VTR_TESTS}/update/release_server.py;VTR_SOURCE_DIR=${CMAKE_SOURCE_DIR};VTR_FAKE_CAMERA=$<TARGET_FILE:vtr_fake_camera>;VTR_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endfunction()

vtr_add_e2e(MODULE shell_test CLASSES WindowTest AssetServingTest PageSecurityTest CallAuthorityTest
  SecondStartTest BridgeTest DialogTest RestartTest StartFailureTest ExitTest)

vtr_add_e2e(MODULE plants_test CLASSES PlantEditorTest)
vtr_add_e2e(MODULE transfer_test CLASSES ExchangeFileTest)
vtr_add_e2e(MODULE vnc_test CLASSES VncThroughTunnelTest VncRefusalTest)
vtr_add_e2e(MODULE vpn_only_test CLASSES VpnOnlyTest)
vtr_add_e2e(MODULE camera_test CLASSES CameraViewsTest)
vtr_add_e2e(MODULE update_test CLASSES SelfUpdateTest InfoDialogTest InstallTest)
vtr_add_e2e(MODULE camera_web_test CLASSES CameraWebWindowTest)
vtr_add_e2e(MODULE layout_test CLASSES SmallScreenTest)
vtr_add_e2e(MODULE soak_test CLASSES SoakTest)
