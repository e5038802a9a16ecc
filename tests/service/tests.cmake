vtr_add_test(service_unit_tests LABEL unit
  SOURCES ${VTR_TESTS}/service/msg_test.cpp ${VTR_TESTS}/service/adapter_network_test.cpp
  LIBS vtr_service)
add_library(vtr_service_bed STATIC ${VTR_TESTS}/service/service_bed.cpp)
target_include_directories(vtr_service_bed PUBLIC ${VTR_TESTS} ${VTR_SRC})
target_link_libraries(vtr_service_bed PUBLIC vtr_service vtr_testbed)
vtr_add_test(service_integration_tests LABEL integration
  SOURCES ${VTR_TESTS}/service/vpn_service_test.cpp
  LIBS vtr_service_bed)
vtr_add_test(service_client_tests LABEL integration
  SOURCES ${VTR_TESTS}/service/service_client_test.cpp
  LIBS vtr_service)
target_compile_definitions(service_client_tests PRIVATE
  VTR_SCRIPTED_SERVICE="${VTR_TESTS}/service/scripted_service.py")
vtr_add_test(service_process_tests LABEL integration
  SOURCES ${VTR_TESTS}/service/service_process_test.cpp
  LIBS vtr_service_bed)
add_dependencies(service_process_tests vantiro)
target_compile_definitions(service_process_tests PRIVATE VTR_PROGRAM="$<TARGET_FILE:vantiro>")
vtr_add_fuzz(service_msg_line SOURCES ${VTR_TESTS}/service/fuzz_msg_line.cpp LIBS vtr_service)
vtr_add_fuzz(service_data_path SOURCES ${VTR_TESTS}/service/fuzz_data_path.cpp LIBS vtr_service vtr_wireguard vtr_tunnel)
