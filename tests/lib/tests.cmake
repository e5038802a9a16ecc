vtr_add_test(lib_tests LABEL unit
  SOURCES ${VTR_TESTS}/lib/commands_test.cpp ${VTR_TESTS}/lib/session_test.cpp
  LIBS vtr_lib)
