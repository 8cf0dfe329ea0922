# The source list, window layout, displays and primary display size.
quorvan_command_area(sources
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sources.cpp
  LIBS quorvan_base quorvan_commands_devices quorvan_native_screen_capture quorvan_platform_system fmt::fmt spdlog::spdlog)
