# Device lists, webcam preview and microphone level.
quorvan_command_area(devices
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices.cpp
  LIBS quorvan_base quorvan_native_av_capture quorvan_platform_system fmt::fmt spdlog::spdlog)
