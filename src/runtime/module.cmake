# vtr_runtime: the program's threads (the shared io_context, the network
# thread, the blocking pool) and the asynchronous locks; below every area.
add_library(vtr_runtime STATIC ${VTR_SRC}/runtime/runtime.cpp)
target_link_libraries(vtr_runtime PUBLIC vtr_asio)
target_include_directories(vtr_runtime PUBLIC ${VTR_SRC})
