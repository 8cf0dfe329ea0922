#pragma once
// Threads with an owner. A ThreadGroup starts threads for work that must not hold up its caller (a
// page call, a listing, a reaped child) and is the one that ends them: each thread gets the group's
// stop token, and `stop` asks them all to stop and joins them. The destructor stops and joins too, so
// a thread can never outlive what it works on when the group is a member declared after that state.
//
//   ThreadGroup work("page-call");
//   work.start([](std::stop_token stop) { while (!stop.stop_requested()) ...; });
//   ...
//   work.stop();  // asks, then joins every thread
//
// `stop` with a deadline is for the end of the process: what has not ended by then is left to the
// process's end (it is neither joined nor freed), and the answer says so.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace quorvan::platform::system {

// The longest a command on the main thread waits for anything outside the process (a server, a bus
// service, a device, a helper program), in all: the windows never stop answering for longer.
inline constexpr std::chrono::milliseconds kMainThreadWait{1500};

class ThreadGroup {
 public:
  // `name` names the threads (15 bytes at most are kept).
  explicit ThreadGroup(std::string name);
  // stop() without a deadline. Called from one of the group's own threads it aborts the process: a
  // thread cannot join itself.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs fn on a new thread of the group. False once stop() has begun (fn is dropped, not run), or
  // when no thread can be made.
  bool start(std::function<void(std::stop_token)> fn);

  // Asks every thread to stop, starts no more, and joins them; with a deadline, waits no later than
  // it. True when every thread has ended and been joined. Threads of the group calling it are skipped.
  bool stop(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

  // The token every thread of the group gets (for work that reaches it otherwise).
  std::stop_token token() const { return stop_.get_token(); }
  // Threads started and not yet ended.
  std::size_t running() const;
  bool stopping() const;

 private:
  struct Member {
    std::thread thread;
    bool done = false;
  };
  void reap_done();  // joins the members that have ended (lock held)

  const std::string name_;
  mutable std::mutex lock_;
  std::condition_variable ended_;
  std::stop_source stop_;
  std::list<Member> members_;
  bool stopped_ = false;
};

// One thread of the process group `name` for calls that may never come back (a server that does not
// answer), so that its callers can wait with a time limit and still no thread is left behind: the
// calls run one at a time, in order; a call whose key is already waiting its turn is not queued
// again, its callers share that one's answer. So a stuck call holds one thread, and at most one
// waiting call per key, however often its callers ask and give up. A lane is one of the process's
// groups (end_process_groups stops it); its destructor stops and joins its thread too.
//
//   static Lane lane("x-list");
//   auto windows = lane.call<Result<Windows>>("windows", [] { return list_windows(); }, 1500ms);
//   if (!windows) ...did not answer in time...
class Lane {
 public:
  explicit Lane(std::string name);
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // fn's answer, or none when it had not ended within `limit` (it still runs, or waits its turn, and
  // its answer goes to the callers then waiting on it) or the program is ending.
  template <class T>
  std::optional<T> call(std::string_view key, std::function<T()> fn, std::chrono::milliseconds limit) {
    std::shared_ptr<Slot<T>> slot;
    {
      std::lock_guard g(lock_);
      for (const Job& j : queue_)
        if (j.key == key) slot = std::static_pointer_cast<Slot<T>>(j.slot);
      if (!slot) {
        slot = std::make_shared<Slot<T>>();
        queue_.push_back(Job{std::string(key), [slot, fn = std::move(fn)] { slot->set(fn()); }, slot});
        if (!ensure_thread()) {
          queue_.pop_back();
          return std::nullopt;
        }
      }
    }
    wake_.notify_all();
    return slot->wait_for(limit);
  }

  // Calls started and not yet ended, plus those waiting their turn.
  std::size_t backlog() const;

 private:
  template <class T>
  struct Slot {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<T> value;
    void set(T v) {
      std::lock_guard g(lock);
      value = std::move(v);
      ready.notify_all();
    }
    std::optional<T> wait_for(std::chrono::milliseconds limit) {
      std::unique_lock g(lock);
      if (!ready.wait_for(g, limit, [this] { return value.has_value(); })) return std::nullopt;
      return value;
    }
  };
  struct Job {
    std::string key;
    std::function<void()> run;
    std::shared_ptr<void> slot;
  };
  bool ensure_thread();  // lock held
  void loop(std::stop_token stop);

  mutable std::mutex lock_;
  std::condition_variable_any wake_;
  std::deque<Job> queue_;
  bool started_ = false;
  bool running_ = false;
  ThreadGroup thread_;  // last: stopped and joined before the rest goes
};

// The groups that live as long as the process (one a facility: the child watchers, the source listing,
// a portal's question), made at first use and never freed.
ThreadGroup& process_group(std::string_view name);
// For the end of the process: stops the process groups, the last made first, each no later than
// `until`. True when every thread was joined; the rest is ended with the process.
bool end_process_groups(std::chrono::steady_clock::time_point until);

}  // namespace quorvan::platform::system
