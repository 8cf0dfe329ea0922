# Start-up and the setup step on the shell, and the quorvan program itself.
quorvan_library(quorvan_app_run
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/run.cpp ${CMAKE_CURRENT_LIST_DIR}/setup.cpp
  PUBLIC_LIBS quorvan_app_core quorvan_platform_shell quorvan_config quorvan_frontend_assets
              quorvan_commands_window quorvan_commands_files quorvan_commands_merge spdlog::spdlog)

add_executable(quorvan ${PROJECT_SOURCE_DIR}/src/main.cpp)
target_link_libraries(quorvan PRIVATE quorvan_app_run)
target_include_directories(quorvan PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
quorvan_warnings(quorvan)
# The program sits at the top of the build folder, where scripts/run and the tests look for it.
set_target_properties(quorvan PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
