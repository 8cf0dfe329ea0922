# Writes the tests' list of commands (name, where it runs) from the command table's description.
#   cmake -DIN=command-description.json -DOUT=command_list.hpp -P command_list.cmake
file(READ ${IN} description)
string(JSON count LENGTH "${description}" commands)
set(rows "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${description}" commands ${i} name)
  string(JSON runs GET "${description}" commands ${i} runs)
  if(runs STREQUAL "main")
    set(runs_enum "Runs::Main")
  else()
    set(runs_enum "Runs::Task")
  endif()
  string(APPEND rows "    {\"${name}\", ${runs_enum}},\n")
endforeach()
set(text "#pragma once
// Made at build time from the command table's description (quorvan-invoke --describe): do not edit.
#include <array>
#include <string_view>

#include \"core/command_table.hpp\"

namespace quorvan::testing {

struct KnownCommand {
  std::string_view name;
  core::Runs runs;
};

using core::Runs;
inline constexpr std::array<KnownCommand, ${count}> kCommands{{
${rows}}};

}  // namespace quorvan::testing
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")
