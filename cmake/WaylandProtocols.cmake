# quorvan_wayland_protocol(<target> <name> <protocol xml>)
# Generates the client header "<name>-client-protocol.h" and its glue code with wayland-scanner into
# the current binary folder and builds the code into <target> (whose sources may include the header).
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)
pkg_check_modules(QUORVAN_WAYLAND_CLIENT REQUIRED IMPORTED_TARGET GLOBAL wayland-client)
pkg_get_variable(scanner wayland-scanner wayland_scanner)
pkg_get_variable(protocols wayland-protocols pkgdatadir)
if(NOT scanner OR NOT protocols)
  message(FATAL_ERROR "wayland-scanner and wayland-protocols are needed (scripts/setup installs them)")
endif()
# Cached, so the function sees them from every folder (the guard lets only the first include run).
set(QUORVAN_WAYLAND_SCANNER ${scanner} CACHE INTERNAL "wayland-scanner")
set(QUORVAN_WAYLAND_PROTOCOLS_DIR ${protocols} CACHE INTERNAL "wayland-protocols' folder")

function(quorvan_wayland_protocol target name xml)
  if(NOT IS_ABSOLUTE ${xml})
    set(xml ${QUORVAN_WAYLAND_PROTOCOLS_DIR}/${xml})
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols)
  set(header ${out}/${name}-client-protocol.h)
  set(code ${out}/${name}-protocol.c)
  add_custom_command(OUTPUT ${header} ${code}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${QUORVAN_WAYLAND_SCANNER} client-header ${xml} ${header}
    COMMAND ${QUORVAN_WAYLAND_SCANNER} private-code ${xml} ${code}
    DEPENDS ${xml} VERBATIM)
  target_sources(${target} PRIVATE ${header} ${code})
  target_include_directories(${target} PRIVATE ${out})
endfunction()
