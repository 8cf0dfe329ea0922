# The permission checks and requests, and the desktop's settings pages for them.
quorvan_command_area(permissions
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/permissions.cpp
  LIBS quorvan_platform_input quorvan_platform_devices quorvan_platform_system fmt::fmt)
