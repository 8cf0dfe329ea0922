#pragma once
// The signals that ask the process to end (SIGTERM from a logout or a service manager, SIGINT from a
// terminal's Ctrl+C, SIGHUP when the session or terminal goes away), turned into an orderly end that
// runs on a thread of its own. The signal handler only writes the signal's number to a pipe; a watch
// thread reads it and does the rest.
//
// At the first of these signals `orderly_end` runs, on a thread made for it; it ends the process itself
// (or has the main loop do so). The process is ended at once, killed by the signal as though it had
// never been caught (nothing of the program runs then), when
//   - `bound` has passed since the first signal and the process is still there, or
//   - a second SIGTERM or SIGINT comes meanwhile.
// A SIGHUP after the first signal changes nothing: a logout sends SIGHUP right behind its SIGTERM.
#include <chrono>
#include <functional>

#include "base/result.hpp"

namespace quorvan::platform::system {

// How long an orderly end may take: a logout sends SIGKILL a few seconds after its SIGTERM.
inline constexpr std::chrono::milliseconds kOrderlyEndBound{2000};

// kOrderlyEndBound, or QUORVAN_END_BOUND_MS when that holds a number of milliseconds from 1 to 60000
// (the tests give the orderly end more time on a machine so busy that starting a program takes a
// second; the benchmark holds the stop to the real bound).
std::chrono::milliseconds orderly_end_bound();

struct EndSignals {
  std::function<void(int signal_number)> orderly_end;
  std::chrono::milliseconds bound = kOrderlyEndBound;
};

// Installs the handlers and starts the watch, once per process (a second call fails). Children started
// through process.hpp get the default dispositions back before they run.
Result<void> watch_end_signals(EndSignals what);

}  // namespace quorvan::platform::system
