if(TARGET vtr_service_bed)
  add_executable(service_bench ${CMAKE_CURRENT_LIST_DIR}/service_bench.cpp)
  target_link_libraries(service_bench PRIVATE vtr_service_bed)
endif()
