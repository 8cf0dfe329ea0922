# The export command, the zoom keyframes it resolves, the exporter's inputs and the native call with
# its "export-progress" events.
quorvan_command_area(export
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/export.cpp ${CMAKE_CURRENT_LIST_DIR}/export_output.cpp
  LIBS quorvan_native_export quorvan_commands_files quorvan_commands_project quorvan_commands_settings
       quorvan_commands_process_util quorvan_platform_system quorvan_types quorvan_base fmt::fmt spdlog::spdlog)
