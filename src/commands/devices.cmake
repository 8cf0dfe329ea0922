# Device lists, webcam preview and microphone level.
quorvan_command_area(devices
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices.cpp
  LIBS quorvan_json quorvan_core_native_av_capture fmt::fmt spdlog::spdlog)
