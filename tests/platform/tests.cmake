vtr_add_test(platform_test LABEL unit
  SOURCES
    ${VTR_TESTS}/platform/folders_test.cpp
    ${VTR_TESTS}/platform/process_test.cpp
    ${VTR_TESTS}/platform/random_test.cpp
    ${VTR_TESTS}/platform/seal_test.cpp
    ${VTR_TESTS}/platform/unique_fd_test.cpp
  LIBS vtr_platform)
