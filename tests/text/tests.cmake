vtr_add_test(text_tests LABEL unit
  SOURCES
    ${VTR_TESTS}/text/ascii_test.cpp
    ${VTR_TESTS}/text/base64_strict_test.cpp
    ${VTR_TESTS}/text/controls_test.cpp
    ${VTR_TESTS}/text/file_name_test.cpp
    ${VTR_TESTS}/text/ip_text_test.cpp
    ${VTR_TESTS}/text/origin_test.cpp
    ${VTR_TESTS}/text/utf8_test.cpp
    ${VTR_TESTS}/text/white_space_test.cpp
  LIBS vtr_text)

vtr_add_fuzz(base64 SOURCES ${VTR_TESTS}/text/fuzz_base64.cpp LIBS vtr_text)
vtr_add_fuzz(ip_text SOURCES ${VTR_TESTS}/text/fuzz_ip_text.cpp LIBS vtr_text)
