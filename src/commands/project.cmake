# The manifest file life cycle, the manifest commands and project creation.
#
# The default background of new projects is generated at build time by a small program of ours
# (project_background_gen.cpp, libturbojpeg) and embedded with .incbin (project_background_data.cpp).
pkg_check_modules(QUORVAN_TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)

add_executable(quorvan_gen_default_background ${CMAKE_CURRENT_LIST_DIR}/project_background_gen.cpp)
target_link_libraries(quorvan_gen_default_background PRIVATE PkgConfig::QUORVAN_TURBOJPEG)
quorvan_warnings(quorvan_gen_default_background)

set(QUORVAN_DEFAULT_BACKGROUND_JPG ${CMAKE_CURRENT_BINARY_DIR}/generated/default_background.jpg)
add_custom_command(
  OUTPUT ${QUORVAN_DEFAULT_BACKGROUND_JPG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND quorvan_gen_default_background ${QUORVAN_DEFAULT_BACKGROUND_JPG}
  DEPENDS quorvan_gen_default_background
  COMMENT "Generating the default project background"
  VERBATIM)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/project_background_data.cpp PROPERTIES
  OBJECT_DEPENDS ${QUORVAN_DEFAULT_BACKGROUND_JPG}
  COMPILE_DEFINITIONS QUORVAN_DEFAULT_BACKGROUND_JPG="${QUORVAN_DEFAULT_BACKGROUND_JPG}")

quorvan_command_area(project
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/project.cpp ${CMAKE_CURRENT_LIST_DIR}/project_background_data.cpp
          ${CMAKE_CURRENT_LIST_DIR}/background_picture.cpp
          ${QUORVAN_DEFAULT_BACKGROUND_JPG}
  LIBS quorvan_commands_settings quorvan_types quorvan_base fmt::fmt spdlog::spdlog)
