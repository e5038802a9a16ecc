# The application core: app state, command layer and every command's wrapper,
# which reads the call's arguments and calls the areas below with typed inputs.
set(VTR_LIB_SOURCES
  ${VTR_SRC}/lib/camera_commands.cpp
  ${VTR_SRC}/lib/commands.cpp
  ${VTR_SRC}/lib/plant_commands.cpp
  ${VTR_SRC}/lib/session_commands.cpp
  ${VTR_SRC}/lib/service_commands.cpp
  ${VTR_SRC}/lib/setup.cpp
  ${VTR_SRC}/lib/transfer_commands.cpp)
add_library(vtr_lib STATIC ${VTR_LIB_SOURCES})
target_link_libraries(vtr_lib PUBLIC vtr_camera vtr_ws_proxy vtr_transfer vtr_plant_editing vtr_plants vtr_tunnel vtr_service
  vtr_runtime vtr_platform vtr_text vtr_log vtr_json vtr_asio)
target_include_directories(vtr_lib PUBLIC ${VTR_SRC})
