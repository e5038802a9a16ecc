# vtr_rfb_diag: the VNC diagnosis record and the viewer-message parser.
add_library(vtr_rfb_diag STATIC
  ${VTR_SRC}/rfb_diag/rfb_diag.cpp
  ${VTR_SRC}/rfb_diag/client_parser.cpp)
target_link_libraries(vtr_rfb_diag PUBLIC vtr_log vtr_text)
target_include_directories(vtr_rfb_diag PUBLIC ${VTR_SRC})
