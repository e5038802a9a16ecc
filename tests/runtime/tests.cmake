vtr_add_test(runtime_tests LABEL unit
  SOURCES ${VTR_TESTS}/runtime/race_test.cpp ${VTR_TESTS}/runtime/accept_loop_test.cpp
  LIBS vtr_runtime)
