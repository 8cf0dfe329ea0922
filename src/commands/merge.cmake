# Merging takes into a new project, and the start-up clean-up of merges that never finished.
quorvan_command_area(merge
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/merge.cpp
  LIBS quorvan_commands_files quorvan_commands_library quorvan_commands_project quorvan_commands_preview quorvan_commands_settings
       quorvan_commands_process_util quorvan_platform_system quorvan_types fmt::fmt spdlog::spdlog)
