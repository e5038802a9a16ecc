add_library(vtr_log STATIC ${VTR_SRC}/log/log.cpp ${VTR_SRC}/log/escaped.cpp)
target_link_libraries(vtr_log PUBLIC spdlog::spdlog PRIVATE vtr_text)
target_include_directories(vtr_log PUBLIC ${VTR_SRC})
