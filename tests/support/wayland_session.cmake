# Included by every test folder whose tests run a headless Wayland session (wayland_session.hpp).
# quorvan_uses_wayland_session(<test target>): the test may start a WaylandSession and its test client.
include_guard(GLOBAL)
include(${PROJECT_SOURCE_DIR}/cmake/WaylandProtocols.cmake)
pkg_check_modules(QUORVAN_WAYLAND_SESSION REQUIRED IMPORTED_TARGET GLOBAL wayland-client gio-2.0)

add_executable(quorvan-test-wayland-client ${CMAKE_CURRENT_LIST_DIR}/wayland_client_main.cpp)
quorvan_wayland_protocol(quorvan-test-wayland-client xdg-shell stable/xdg-shell/xdg-shell.xml)
target_link_libraries(quorvan-test-wayland-client PRIVATE PkgConfig::QUORVAN_WAYLAND_CLIENT)
quorvan_warnings(quorvan-test-wayland-client)

# Lets the installed wlroots portal stream shared memory from a compositor without a GPU
# (xdpw_shm_only.c says why); loaded into the portal backend only.
add_library(quorvan-test-xdpw-shm-only MODULE ${CMAKE_CURRENT_LIST_DIR}/xdpw_shm_only.c)
target_link_libraries(quorvan-test-xdpw-shm-only PRIVATE PkgConfig::QUORVAN_WAYLAND_CLIENT ${CMAKE_DL_LIBS})
# It is preloaded into a program that is not built with sanitizers: a sanitizer tree builds it without.
if(QUORVAN_SANITIZE)
  target_compile_options(quorvan-test-xdpw-shm-only PRIVATE -fno-sanitize=all)
  target_link_options(quorvan-test-xdpw-shm-only PRIVATE -fno-sanitize=all)
endif()

function(quorvan_uses_wayland_session target)
  if(TARGET ${target})
    add_dependencies(${target} quorvan-test-wayland-client quorvan-test-xdpw-shm-only)
    target_compile_definitions(${target} PRIVATE
      QUORVAN_TEST_WAYLAND_CLIENT="$<TARGET_FILE:quorvan-test-wayland-client>"
      QUORVAN_TEST_XDPW_SHM_ONLY="$<TARGET_FILE:quorvan-test-xdpw-shm-only>")
    target_link_libraries(${target} PRIVATE PkgConfig::QUORVAN_WAYLAND_SESSION)
  endif()
endfunction()
