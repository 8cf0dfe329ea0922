# Text fields of the native layer read into std::string (shared by the core's native wrappers).
quorvan_library(quorvan_core_native_text
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/native_text.cpp
  PUBLIC_LIBS quorvan_platform_system)
