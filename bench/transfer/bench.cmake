# The import of the largest exchange file the size limit admits.
if(TARGET vtr_lib)
  add_executable(import_bench ${CMAKE_CURRENT_LIST_DIR}/import_bench.cpp)
  target_link_libraries(import_bench PRIVATE vtr_lib)
  target_include_directories(import_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/.. ${CMAKE_SOURCE_DIR}/tests)
endif()
