# Settings and the projects directory (settings.json, get_projects_dir, disk space), plus the path and
# error-text helpers the other library areas share.
quorvan_command_area(settings
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings.cpp
  LIBS quorvan_json quorvan_platform_system fmt::fmt spdlog::spdlog)
