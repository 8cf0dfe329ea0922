# Shared helpers for Quorvan's targets.

# The include roots of our targets, in the order the compiler searches them (tools/check_layers.py
# resolves every include against the same list).
set(QUORVAN_INCLUDE_ROOTS ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})

# quorvan_warnings(<target>): our own code builds with strict warnings, as errors when QUORVAN_WERROR is on.
function(quorvan_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(QUORVAN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # g++ 12 at -O3 reports these inside inlined library code (string appends, vector moves) where
    # nothing is wrong; they stay warnings so an optimised build still builds.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-error=restrict -Wno-error=free-nonheap-object
        -Wno-error=stringop-overflow -Wno-error=stringop-overread -Wno-error=array-bounds)
    endif()
  endif()
endfunction()

# quorvan_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library with the repository root as include root (includes read "json/value.hpp" from src/,
# "platform/display/display.hpp" from the root).
function(quorvan_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${Q_SOURCES})
  target_include_directories(${name} PUBLIC ${QUORVAN_INCLUDE_ROOTS})
  target_link_libraries(${name} PUBLIC ${Q_PUBLIC_LIBS} PRIVATE ${Q_PRIVATE_LIBS})
  quorvan_warnings(${name})
endfunction()

# quorvan_test(<name> SOURCES ... LIBS ... [LABELS unit|integration|gui] [THREADS] [TIMEOUT seconds]
#              [RESOURCE_LOCK name] [RUN_SERIAL] [WHOLE_LEAK_STACKS])
# A GoogleTest program whose cases ctest discovers one by one. Cases that share a RESOURCE_LOCK never
# run at the same time; RUN_SERIAL cases run with no other test beside them (for real-time work, such
# as recordings that must keep up with the clock, which a machine busy with other tests cannot).
# WHOLE_LEAK_STACKS: in the address sanitizer tree, the leak check records whole stacks for the program
# (slower): it uses GLib-based libraries, built without frame pointers, so the quick stack of one of
# their allocations ends in GLib's allocator and a leak of theirs cannot be told from one of ours.
function(quorvan_test name)
  cmake_parse_arguments(Q "RUN_SERIAL;THREADS;WHOLE_LEAK_STACKS" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT QUORVAN_BUILD_TESTS)
    return()
  endif()
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 120)
  endif()
  # A sanitizer tree's programs run a few times slower (and start the tree's slower quorvan-invoke).
  if(QUORVAN_SANITIZE)
    math(EXPR Q_TIMEOUT "${Q_TIMEOUT} * 3")
  endif()
  if(NOT Q_LABELS)
    set(Q_LABELS unit)
  endif()
  add_executable(${name} ${Q_SOURCES})
  # Each label's programs are built together by the target tests_<label>, and the THREADS ones (tests
  # of components that run threads of their own) by tests_threads: a sanitizer tree builds only the
  # programs of the tests it runs.
  set_property(GLOBAL APPEND PROPERTY QUORVAN_TESTS_${Q_LABELS} ${name})
  if(Q_THREADS)
    set_property(GLOBAL APPEND PROPERTY QUORVAN_TESTS_threads ${name})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${Q_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QUORVAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QUORVAN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  quorvan_warnings(${name})
  set(extra_properties "")
  if(Q_RESOURCE_LOCK)
    list(APPEND extra_properties RESOURCE_LOCK ${Q_RESOURCE_LOCK})
  endif()
  if(Q_RUN_SERIAL)
    list(APPEND extra_properties RUN_SERIAL TRUE)
  endif()
  if(Q_WHOLE_LEAK_STACKS AND QUORVAN_SANITIZE MATCHES "address")
    list(APPEND extra_properties ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=0")
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${Q_LABELS}" TIMEOUT ${Q_TIMEOUT} ${extra_properties}
    DISCOVERY_TIMEOUT 60)
endfunction()

# quorvan_command_area(<area> SOURCES ... [LIBS ...])
# The library quorvan_commands_<area>; it must define
#   void quorvan::commands::register_<area>_commands(quorvan::core::CommandTable&);
# and the generated registry (quorvan_registry) calls it.
function(quorvan_command_area area)
  cmake_parse_arguments(Q "" "" "SOURCES;LIBS" ${ARGN})
  quorvan_library(quorvan_commands_${area} SOURCES ${Q_SOURCES} PUBLIC_LIBS quorvan_command_table ${Q_LIBS})
  set_property(GLOBAL APPEND PROPERTY QUORVAN_COMMAND_AREAS ${area})
endfunction()
