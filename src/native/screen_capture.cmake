# The core's wrapper of screen capture (sc_*): source list, window layout, display bounds.
quorvan_library(quorvan_core_native_screen_capture
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_capture.cpp
  PUBLIC_LIBS quorvan_native_screen_capture quorvan_platform_display quorvan_core_native_text quorvan_platform_system spdlog::spdlog fmt::fmt)
