vtr_add_test(log_tests LABEL unit
  SOURCES ${VTR_TESTS}/log/escaped_test.cpp
  LIBS vtr_log)
