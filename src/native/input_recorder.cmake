# The core's wrapper of the input recorder (ir_*), for the event tap.
quorvan_library(quorvan_core_native_input_recorder
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_recorder.cpp
  PUBLIC_LIBS quorvan_native_input_recorder)
