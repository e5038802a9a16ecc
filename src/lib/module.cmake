# The application core: app state, command layer and the core's commands.
# Later areas add their command bodies to VTR_LIB_SOURCES / link them here.
set(VTR_LIB_SOURCES
  ${VTR_SRC}/lib/commands.cpp
  ${VTR_SRC}/lib/plant_editing.cpp
  ${VTR_SRC}/lib/runtime.cpp
  ${VTR_SRC}/lib/session_commands.cpp
  ${VTR_SRC}/lib/setup.cpp)
add_library(vtr_lib STATIC ${VTR_LIB_SOURCES})
target_link_libraries(vtr_lib PUBLIC vtr_plants vtr_tunnel vtr_service vtr_platform vtr_text vtr_log vtr_json vtr_asio)
# The command table names the bodies of every area; those areas build on the
# core in turn (a cycle of static libraries, which CMake links twice over).
target_link_libraries(vtr_lib PUBLIC vtr_transfer vtr_ws_proxy)
target_include_directories(vtr_lib PUBLIC ${VTR_SRC})
