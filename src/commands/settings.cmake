# Settings and the projects directory (settings.json, get_projects_dir, disk space).
quorvan_command_area(settings
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings.cpp
  LIBS quorvan_commands_shared quorvan_base quorvan_platform_system fmt::fmt spdlog::spdlog)
