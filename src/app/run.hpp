#pragma once
// Start-up: assembles the application on the shell (plug-ins, state, the command dispatcher, the setup
// step), builds the application context on a thread with an 8 MiB stack, and runs the event loop on the
// calling (main) thread until the application exits. Never returns: the process ends with the loop's
// exit code.
namespace quorvan::app {

[[noreturn]] void run();

}  // namespace quorvan::app
