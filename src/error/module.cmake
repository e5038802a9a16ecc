# vtr_error: ErrorChain and Result (header only) and the system's error texts.
add_library(vtr_error STATIC ${VTR_SRC}/error/os_error.cpp)
target_link_libraries(vtr_error PUBLIC Boost::headers)
target_include_directories(vtr_error PUBLIC ${VTR_SRC})
