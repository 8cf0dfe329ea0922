# Included by every test folder whose tests open windows with quorvan-test-windows.
# quorvan_uses_test_windows(<test target>): the test may start the helper (see test_windows.hpp).
include_guard(DIRECTORY)
pkg_check_modules(QUORVAN_XCB_TEST REQUIRED IMPORTED_TARGET xcb xcb-randr)

function(quorvan_uses_test_windows target)
  if(TARGET ${target})
    add_dependencies(${target} quorvan-test-windows)
    target_compile_definitions(${target} PRIVATE QUORVAN_TEST_WINDOWS="$<TARGET_FILE:quorvan-test-windows>")
    target_link_libraries(${target} PRIVATE PkgConfig::QUORVAN_XCB_TEST)
  endif()
endfunction()
