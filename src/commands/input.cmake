# Input tracking (the event tap's events as InputEvents, handed to the input recorder while it
# records), window bounds and the pointer position.
quorvan_command_area(input
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/input.cpp
  LIBS quorvan_platform_input quorvan_platform_display quorvan_native_input_recorder quorvan_types
       quorvan_command_table quorvan_platform_system fmt::fmt spdlog::spdlog)
