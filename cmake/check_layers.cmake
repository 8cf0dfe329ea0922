# Fails when a file includes a layer above its own (cmake -DROOT=<source tree> -P check_layers.cmake).
# Each layer may include itself and the layers listed for it; everything else of ours is upward (or
# sideways where the layers are apart). The order, from the bottom:
#   base ─ platform (facilities; the shell apart) ─ types ─ native-media ─ core ─ commands ─ app
set(layers
  "base|base"
  "platform/shell|base platform"
  "platform|base platform/[a-z]+"
  "src/types|base types"
  "native-media|base platform/[a-z]+ types native-media"
  "config|base platform config"
  "src/core|base platform/[a-z]+ types native-media core"
  "src/commands|base platform/[a-z]+ types native-media core config commands")
# Our own include roots: an include that starts with one of these names a file of ours.
set(ours base json types native-media platform core commands config app frontend tools tests bench)

set(failures "")
foreach(layer ${layers})
  string(REPLACE "|" ";" parts "${layer}")
  list(GET parts 0 dir)
  list(GET parts 1 allowed)
  string(REPLACE " " ";" allowed "${allowed}")
  file(GLOB_RECURSE sources "${ROOT}/${dir}/*.cpp" "${ROOT}/${dir}/*.hpp" "${ROOT}/${dir}/*.h")
  foreach(src ${sources})
    file(RELATIVE_PATH rel "${ROOT}" "${src}")
    # platform/shell is its own layer: the platform rule does not cover it.
    if(dir STREQUAL "platform" AND rel MATCHES "^platform/shell/")
      continue()
    endif()
    file(STRINGS "${src}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" target "${line}")
      string(REGEX MATCH "^[^/]+" root "${target}")
      list(FIND ours "${root}" mine)
      if(mine LESS 0 OR NOT target MATCHES "/")
        continue()  # a system header, or one beside the file
      endif()
      set(ok FALSE)
      foreach(a ${allowed})
        if(target MATCHES "^${a}/")
          set(ok TRUE)
        endif()
      endforeach()
      if(dir STREQUAL "platform" AND target MATCHES "^platform/shell/")
        set(ok FALSE)
      endif()
      if(NOT ok)
        string(APPEND failures "  ${rel} includes \"${target}\"\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "Includes that go up a layer:\n${failures}")
endif()
message(STATUS "No include goes up a layer")
