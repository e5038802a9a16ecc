vtr_add_test(rfb_diag_tests LABEL unit
  SOURCES ${VTR_TESTS}/rfb_diag/client_parser_test.cpp
  LIBS vtr_rfb_diag)

vtr_add_fuzz(rfb_client SOURCES ${VTR_TESTS}/rfb_diag/fuzz_rfb_client.cpp LIBS vtr_rfb_diag)
