add_library(vtr_error INTERFACE)
target_include_directories(vtr_error INTERFACE ${VTR_SRC})
