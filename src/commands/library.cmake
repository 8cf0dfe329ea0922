# The project library as the user sees it: listings, recovery, deletion and copying of projects, and the
# finalisation of a take (take.cpp) that the stop and the recovery share.
quorvan_command_area(library
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/library.cpp ${CMAKE_CURRENT_LIST_DIR}/take.cpp
  LIBS quorvan_commands_project quorvan_commands_preview quorvan_commands_settings
       quorvan_commands_process_util quorvan_platform_media quorvan_platform_system quorvan_types fmt::fmt spdlog::spdlog)
