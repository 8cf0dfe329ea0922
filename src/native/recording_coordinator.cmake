# The core's wrapper of the recording coordinator (rc_*).
quorvan_library(quorvan_core_native_recording_coordinator
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_coordinator.cpp
  PUBLIC_LIBS quorvan_types quorvan_native_coordinator
  PRIVATE_LIBS quorvan_native_screen_capture quorvan_native_av_capture quorvan_native_input_recorder)
