# The core's wrapper of camera, microphone and phone capture (avc_*).
quorvan_library(quorvan_core_native_av_capture
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/av_capture.cpp
  PUBLIC_LIBS quorvan_native_av_capture quorvan_core_native_text quorvan_platform_system spdlog::spdlog fmt::fmt)
