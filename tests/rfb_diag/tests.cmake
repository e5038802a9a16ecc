vtr_add_test(rfb_diag_tests LABEL unit
  SOURCES ${VTR_TESTS}/rfb_diag/client_parser_test.cpp
  LIBS vtr_rfb_diag)
