vtr_add_test(plants_tests LABEL unit
  SOURCES ${VTR_TESTS}/plants/model_test.cpp ${VTR_TESTS}/plants/store_test.cpp
  LIBS vtr_plants)

vtr_add_fuzz(plant_list SOURCES ${VTR_TESTS}/plants/fuzz_plant_list.cpp LIBS vtr_plants)
