add_library(vtr_log STATIC ${VTR_SRC}/log/log.cpp)
target_link_libraries(vtr_log PUBLIC spdlog::spdlog)
target_include_directories(vtr_log PUBLIC ${VTR_SRC})
