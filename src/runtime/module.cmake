# vtr_runtime: the program's threads (the shared io_context, the network
# thread, the blocking pool), the asynchronous locks, the race of two
# operations, the end of a task from outside, the start of tasks nobody
# awaits, the owner of a file descriptor, the sockets with close-on-exec, and
# the loopback listeners' accept loop with its owner check; below every area.
add_library(vtr_runtime STATIC
  ${VTR_SRC}/runtime/accept_loop.cpp
  ${VTR_SRC}/runtime/peer_user.cpp
  ${VTR_SRC}/runtime/runtime.cpp
  ${VTR_SRC}/runtime/socket.cpp
  ${VTR_SRC}/runtime/spawn.cpp)
target_link_libraries(vtr_runtime PUBLIC vtr_asio vtr_error vtr_log)
target_include_directories(vtr_runtime PUBLIC ${VTR_SRC})
