# Window and tray-item commands (the shell provides the window host and the tray items at run time).
quorvan_command_area(window SOURCES ${CMAKE_CURRENT_LIST_DIR}/window.cpp)
