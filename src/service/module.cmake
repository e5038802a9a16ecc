add_library(vtr_service STATIC ${VTR_SRC}/service/vpn_service.cpp)
target_include_directories(vtr_service PUBLIC ${VTR_SRC})
