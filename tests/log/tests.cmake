vtr_add_test(log_tests LABEL unit
  SOURCES ${VTR_TESTS}/log/escaped_test.cpp ${VTR_TESTS}/log/log_test.cpp
  LIBS vtr_log)
