vtr_add_test(service_unit_tests LABEL unit
  SOURCES ${VTR_TESTS}/service/msg_test.cpp ${VTR_TESTS}/service/adapter_network_test.cpp
  LIBS vtr_service)
