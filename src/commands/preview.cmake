# Preview files of a recording: the remux of a segmented track and the preview audio mux.
quorvan_command_area(preview
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/preview.cpp
  LIBS quorvan_commands_process_util quorvan_commands_settings quorvan_platform_media quorvan_platform_system fmt::fmt spdlog::spdlog)
