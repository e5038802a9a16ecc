add_library(vtr_plants STATIC
  ${VTR_SRC}/plants/model.cpp
  ${VTR_SRC}/plants/store.cpp
  ${VTR_SRC}/plants/user_sealer.cpp)
target_link_libraries(vtr_plants PUBLIC vtr_json vtr_log vtr_platform vtr_text)
target_include_directories(vtr_plants PUBLIC ${VTR_SRC})
