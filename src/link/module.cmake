add_library(vtr_link STATIC ${VTR_SRC}/link/open_link.cpp)
target_link_libraries(vtr_link PUBLIC vtr_tunnel vtr_platform vtr_runtime vtr_asio)
target_include_directories(vtr_link PUBLIC ${VTR_SRC})
