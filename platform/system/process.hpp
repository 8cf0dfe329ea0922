#pragma once
// Child processes: the one place that starts them.
//
// Every child gets an argument vector (never a shell string; a name without '/' is searched on PATH),
// standard input from /dev/null or from the bytes given, its outputs captured, default signal
// dispositions and an empty signal mask, and is always reaped: `run` before it returns, whatever
// happened; `spawn_detached` by a watcher thread of the process group "child-watch", which the end of
// the process stops (`end_process_groups`: a child still running is then reaped by the system).
//
// No child of `run` outlives this process: it gets SIGKILL when the process dies (a parent-death
// signal, so also after a kill -9 of ours), and its process group, when it has one, is ended with
// SIGKILL before it is reaped, on every way out (ended by itself, past its limit, its state
// unreadable). `spawn_detached` starts what is meant to stay (an opener's browser) and does neither.
//
//   auto r = system::run({"ffmpeg", "-hide_banner", "-i", "file:" + in, "file:" + out},
//                        {.limit = std::chrono::seconds(120)});
//   if (!r) ...r.error()...                 // could not be started: "No such file or directory (os error 2)"
//   else if (r->timed_out) ...; else if (!r->success) ...r->err...;
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/types.h>

#include "base/result.hpp"

namespace quorvan::platform::system {

// How the child's standard output and error are taken.
enum class Capture {
  // Pipes, each read by a thread while the child runs. After the child has ended, a process it started
  // may hold them open: they are read until the limit (then its process group is killed), no longer.
  Pipes,
  // Anonymous in-memory files read once the child has ended, for a child that leaves a helper of its
  // own running with the outputs open (a clipboard owner) which must neither be waited for nor killed.
  Files,
};

struct RunOptions {
  // Killed (its process group with it) and reaped once this has passed; none: waited for as long as it
  // takes. The status is polled every 50 ms.
  std::optional<std::chrono::milliseconds> limit;
  std::optional<std::filesystem::path> working_dir;
  // Bytes on its standard input; /dev/null when none.
  std::optional<std::string> input;
  Capture capture = Capture::Pipes;
  // A process group of its own, so that a kill reaches whatever it started, and whatever it left in
  // the group is ended with it (Pipes always has one). False leaves a helper it started running.
  bool own_group = true;
  // The non-blocking look at the child's state, shaped like waitid(P_PID, pid, info, flags) with the
  // flags WEXITED | WNOHANG | WNOWAIT (an ended child is left unreaped, info->si_pid names it); empty
  // means ::waitid. Tests put a failing one here to see that the child is still killed and reaped.
  std::function<int(pid_t, siginfo_t*, int)> query_status;
};

struct RunOutput {
  std::string out;  // everything the child wrote, read to the end
  std::string err;
  bool success = false;    // ended by itself with wait status 0
  bool timed_out = false;  // killed because the limit had passed
  int wait_status = 0;     // the raw wait status (see <sys/wait.h>)
};

// The error is the start error as an operating-system error text (os_error): the program could not be
// started, or its status could not be read (the child is then killed and reaped, its output dropped).
Result<RunOutput> run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Starts the program and leaves it: standard input and outputs on /dev/null, a process group of its
// own, reaped by a watcher thread when it ends, which then calls `ended` (if given) with the raw wait
// status. Fails with the start error.
Result<void> spawn_detached(const std::vector<std::string>& argv, std::function<void(int wait_status)> ended = {});

}  // namespace quorvan::platform::system
