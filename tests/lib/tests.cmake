vtr_add_test(lib_tests LABEL unit
  SOURCES ${VTR_TESTS}/lib/commands_test.cpp ${VTR_TESTS}/lib/session_test.cpp
  LIBS vtr_lib)
# The exchange commands: their arguments, the plant list and the pending import.
vtr_add_test(transfer_command_tests LABEL unit
  SOURCES ${VTR_TESTS}/lib/transfer_commands_test.cpp ${VTR_TESTS}/lib/import_apply_test.cpp
          ${VTR_TESTS}/lib/transfer_dispatch_test.cpp
  LIBS vtr_lib)
# The camera commands against the fake camera on a loopback route.
vtr_add_test(camera_command_tests LABEL unit
  SOURCES ${VTR_TESTS}/lib/camera_commands_test.cpp
  LIBS vtr_lib vtr_camera_test_support)
# Names that try to forge log lines, through import, connect and the cameras.
vtr_add_test(forged_name_tests LABEL unit
  SOURCES ${VTR_TESTS}/lib/forged_names_test.cpp
  LIBS vtr_lib vtr_camera_test_support vtr_vnc_test_support)
