# The recording commands: start, stop, pause, resume, the recording flag and the recorded time.
quorvan_command_area(recording
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording.cpp
  LIBS quorvan_commands_devices quorvan_commands_library quorvan_commands_project quorvan_commands_settings quorvan_native_coordinator quorvan_platform_system
    quorvan_core quorvan_types quorvan_base fmt::fmt spdlog::spdlog)
