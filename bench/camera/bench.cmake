# The camera proxy through the in-process tunnel; needs the test bed (tests on).
if(TARGET vtr_testbed)
  add_executable(camera_bench ${CMAKE_CURRENT_LIST_DIR}/camera_bench.cpp)
  target_link_libraries(camera_bench PRIVATE vtr_camera vtr_tunnel vtr_testbed)
  target_include_directories(camera_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
endif()
