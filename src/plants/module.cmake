add_library(vtr_plants STATIC
  ${VTR_SRC}/plants/model.cpp
  ${VTR_SRC}/plants/store.cpp
  ${VTR_SRC}/plants/user_sealer.cpp)
target_link_libraries(vtr_plants PUBLIC vtr_json vtr_log vtr_platform vtr_text)
target_include_directories(vtr_plants PUBLIC ${VTR_SRC})

# The plant editing rules check configurations and addresses with the tunnel's
# parsers, so they sit above the tunnel while the model and store stay below it.
add_library(vtr_plant_editing STATIC ${VTR_SRC}/plants/editing.cpp)
target_link_libraries(vtr_plant_editing PUBLIC vtr_plants vtr_tunnel)
target_include_directories(vtr_plant_editing PUBLIC ${VTR_SRC})
