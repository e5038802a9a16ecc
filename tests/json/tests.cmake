vtr_add_test(json_tests LABEL unit
  SOURCES ${VTR_TESTS}/json/json_test.cpp ${VTR_TESTS}/json/record_test.cpp
  LIBS vtr_json)

vtr_add_fuzz(json SOURCES ${VTR_TESTS}/json/fuzz_json.cpp LIBS vtr_json)
