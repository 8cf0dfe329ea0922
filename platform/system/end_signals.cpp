#include "platform/system/end_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/system/log.hpp"
#include "platform/system/thread_group.hpp"

namespace quorvan::platform::system {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<int> g_write_end{-1};

// All a handler may do: the number goes down the pipe (a full pipe drops it, which changes nothing:
// the watch has enough to act on).
void on_signal(int signal_number) {
  const int saved = errno;
  const int fd = g_write_end.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(signal_number);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

const char* signal_name(int s) {
  switch (s) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
  }
  return "a signal";
}

std::shared_ptr<spdlog::logger> log() { return module_logger("quorvan::platform::system"); }

// Ends the process as the signal would have without a handler.
[[noreturn]] void die_of(int s) {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  ::sigemptyset(&plain.sa_mask);
  ::sigaction(s, &plain, nullptr);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, s);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(s);
  ::_exit(128 + s);
}

// The next signal number from the pipe within `timeout_ms` (-1: no limit); 0 when none came in time.
int next_signal(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    unsigned char b = 0;
    const ssize_t got = ::read(fd, &b, 1);
    if (got == 1) return b;
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return 0;
  }
}

// The first signal, or 0 once the process's groups are stopped at its end.
int first_signal(int read_end, const std::stop_token& stop) {
  while (!stop.stop_requested())
    if (const int s = next_signal(read_end, 200); s != 0) return s;
  return 0;
}

void watch(int read_end, EndSignals what, const std::stop_token& stop) {
  const int first = first_signal(read_end, stop);
  if (first == 0) return;
  const auto deadline = std::chrono::steady_clock::now() + what.bound;
  log()->info("[Process] {}: ending in order, at most {} ms", signal_name(first), what.bound.count());
  // The orderly end runs beside this watch, which keeps reading for a second signal and the bound.
  process_group("end-in-order").start([end = std::move(what.orderly_end), first](std::stop_token) {
    if (end) end(first);
  });
  bool asked_to_end = first != SIGHUP;  // by a SIGTERM or SIGINT, which a second one ends at once
  for (;;) {
    // The process's end stops this watch once the orderly end is through.
    if (stop.stop_requested()) return;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      log()->warn("[Process] The orderly end took longer than {} ms: ending at once", what.bound.count());
      die_of(first);
    }
    const int s = next_signal(read_end, static_cast<int>(std::min<long long>(left.count() + 1, 200)));
    if (s == 0 || s == SIGHUP) continue;
    // A logout sends SIGHUP and SIGTERM together, and both pending are taken lowest number first: a
    // SIGTERM or SIGINT after a SIGHUP asks for the same orderly end; only one more asks for an end at once.
    if (!asked_to_end) {
      asked_to_end = true;
      continue;
    }
    log()->warn("[Process] {} again: ending at once", signal_name(s));
    die_of(s);
  }
}

}  // namespace

std::chrono::milliseconds orderly_end_bound() {
  const char* text = std::getenv("QUORVAN_END_BOUND_MS");
  if (!text || !*text) return kOrderlyEndBound;
  char* end = nullptr;
  errno = 0;
  const long ms = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || ms < 1 || ms > 60000) return kOrderlyEndBound;
  return std::chrono::milliseconds(ms);
}

Result<void> watch_end_signals(EndSignals what) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return fail("the end signals are watched already");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail("cannot make the pipe for the end signals");
  g_write_end.store(fds[1]);
  struct sigaction act {};
  act.sa_handler = &on_signal;
  ::sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  for (int s : kSignals) ::sigaction(s, &act, nullptr);
  const int read_end = fds[0];
  if (!process_group("end-signals").start(
          [read_end, what = std::move(what)](std::stop_token stop) mutable { watch(read_end, std::move(what), stop); }))
    return fail("cannot start the watch of the end signals");
  return ok();
}

}  // namespace quorvan::platform::system
