add_library(vtr_json STATIC ${VTR_SRC}/json/json.cpp)
target_link_libraries(vtr_json PUBLIC vtr_error nlohmann_json::nlohmann_json PRIVATE vtr_text)
target_include_directories(vtr_json PUBLIC ${VTR_SRC})
