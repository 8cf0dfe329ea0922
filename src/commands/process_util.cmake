# Child processes: the ffmpeg/ffprobe lookup, run_with_timeout, probe_duration_sec. No commands of its
# own, so a plain library rather than a command area.
quorvan_library(quorvan_commands_process_util
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_util.cpp
  PUBLIC_LIBS Threads::Threads
  PRIVATE_LIBS quorvan_platform_system fmt::fmt)
