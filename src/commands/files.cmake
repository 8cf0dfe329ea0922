# Resource files, the plain file commands, the clipboard copy and the readers of recorded input.
quorvan_command_area(files
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/files.cpp
  LIBS quorvan_commands_project quorvan_commands_settings quorvan_platform_system quorvan_types
       fmt::fmt spdlog::spdlog)
# A program run from its build tree finds the resources in the source tree.
target_compile_definitions(quorvan_commands_files PRIVATE
  QUORVAN_DEV_RESOURCES_DIR="${PROJECT_SOURCE_DIR}/resources")
