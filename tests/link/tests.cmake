vtr_add_test(link_tests LABEL unit SOURCES ${VTR_TESTS}/link/open_link_test.cpp LIBS vtr_link)
