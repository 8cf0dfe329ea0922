# The Quorvan cloud: browser sign-in, the device token in the keyring, the account file, the upload.
quorvan_command_area(cloud
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloud.cpp
  LIBS quorvan_commands_shared quorvan_platform_keychain quorvan_platform_net quorvan_platform_system quorvan_base
       fmt::fmt spdlog::spdlog)
