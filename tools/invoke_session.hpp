#pragma once
// quorvan-invoke's work, apart from its main() so that the tests can run it over a table of their own:
//
//   quorvan-invoke COMMAND [JSON-ARGS]
//     runs one command (missing arguments are {}): the compact answer on stdout and exit 0, or the
//     error text on stdout and exit 1.
//   quorvan-invoke --describe [FILE]
//     prints (or writes to FILE, left as it is when the text is the same) the table as the page sees it (JSON): every command with where it runs, its argument keys
//     and types and its answer, and the records they name, in TypeScript words.
//   quorvan-invoke
//     reads lines from stdin and runs them in order in this one process:
//       COMMAND [JSON-ARGS]   answers one line on stdout, "ok ANSWER" or "error TEXT"
//       sleep SECONDS         waits (the main loop keeps serving meanwhile)
//     blank lines and lines starting with '#' are skipped; exit 1 when any line failed.
//
// Every event emitted meanwhile is one line "event NAME PAYLOAD" (payload compact) on stderr. The
// process's main thread turns a plain main loop whenever it waits, so task bodies may post to it.
#include "core/command_table.hpp"

namespace quorvan::tools {

using RegisterCommands = void (*)(core::CommandTable&);
using BeforeEnd = void (*)();

// Answers the process's exit code. What it builds (table, state, loop) is kept alive for the rest of
// the process, since detached tasks may still refer to it; the caller should end the process soon after.
//
// With `before_end`, SIGTERM, SIGINT and SIGHUP end the process in order: `before_end` runs on a thread
// of its own (quorvan-invoke stops the take that runs, as a stop does), then the process ends with the
// code of the lines answered so far (a single command cut short: 1). A second SIGTERM or SIGINT, or the
// bound of platform/system/end_signals.hpp passing, ends it at once. Without it the signals keep their
// default action.
int invoke_main(int argc, char** argv, RegisterCommands register_commands, BeforeEnd before_end = nullptr);

}  // namespace quorvan::tools
