vtr_add_test(plants_tests LABEL unit
  SOURCES ${VTR_TESTS}/plants/model_test.cpp ${VTR_TESTS}/plants/store_test.cpp
  LIBS vtr_plants)
