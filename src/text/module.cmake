# vtr_text: the strict text forms every area reads: ASCII case, UTF-8,
# Unicode white space, control characters from outside, file names, percent escapes, unsigned decimal
# numbers, IP addresses, strict Base64 and origins in URLs.
add_library(vtr_text STATIC
  ${VTR_SRC}/text/ascii.cpp
  ${VTR_SRC}/text/base64_strict.cpp
  ${VTR_SRC}/text/controls.cpp
  ${VTR_SRC}/text/file_name.cpp
  ${VTR_SRC}/text/ip_text.cpp
  ${VTR_SRC}/text/origin.cpp
  ${VTR_SRC}/text/percent.cpp
  ${VTR_SRC}/text/utf8.cpp
  ${VTR_SRC}/text/white_space.cpp)
# ip_text.hpp speaks in Asio's address type.
target_link_libraries(vtr_text PUBLIC vtr_error vtr_asio)
target_include_directories(vtr_text PUBLIC ${VTR_SRC})
