# The source list, window layout, displays and primary display size.
quorvan_command_area(sources
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sources.cpp
  LIBS quorvan_json quorvan_core_native_screen_capture quorvan_core_native_av_capture fmt::fmt spdlog::spdlog)
