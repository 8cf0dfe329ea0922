#include "platform/system/thread_group.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

namespace quorvan::platform::system {

ThreadGroup::ThreadGroup(std::string name) : name_(std::move(name)) {}

ThreadGroup::~ThreadGroup() {
  {
    std::lock_guard g(lock_);
    for (const Member& m : members_) {
      if (m.thread.get_id() == std::this_thread::get_id()) {
        std::fprintf(stderr, "[Threads] the group %s was destroyed by one of its own threads\n", name_.c_str());
        std::abort();
      }
    }
  }
  stop();
}

void ThreadGroup::reap_done() {
  for (auto it = members_.begin(); it != members_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // Marked done under the lock we hold now: all it has left is to return.
    it->thread.join();
    it = members_.erase(it);
  }
}

bool ThreadGroup::start(std::function<void(std::stop_token)> fn) {
  std::lock_guard g(lock_);
  if (stopped_) return false;
  reap_done();
  auto member = members_.emplace(members_.end());
  try {
    // The thread marks itself done under the lock, so not before it has been stored here.
    member->thread = std::thread([this, member, fn = std::move(fn), token = stop_.get_token()] {
      fn(token);
      std::lock_guard done(lock_);
      member->done = true;
      ended_.notify_all();
    });
  } catch (const std::system_error&) {
    members_.erase(member);
    return false;
  }
  pthread_setname_np(member->thread.native_handle(), name_.substr(0, 15).c_str());
  return true;
}

bool ThreadGroup::stop(std::optional<std::chrono::steady_clock::time_point> until) {
  std::unique_lock g(lock_);
  stopped_ = true;
  stop_.request_stop();
  const auto id = std::this_thread::get_id();
  const auto ended = [&] {
    for (const Member& m : members_)
      if (!m.done && m.thread.get_id() != id) return false;
    return true;
  };
  if (until) ended_.wait_until(g, *until, ended);
  else ended_.wait(g, ended);
  reap_done();
  return members_.empty();
}

std::size_t ThreadGroup::running() const {
  std::lock_guard g(lock_);
  std::size_t n = 0;
  for (const Member& m : members_) n += m.done ? 0 : 1;
  return n;
}

bool ThreadGroup::stopping() const {
  std::lock_guard g(lock_);
  return stopped_;
}

namespace {
struct ProcessGroups {
  std::mutex lock;
  std::vector<std::pair<std::string, ThreadGroup*>> made;  // in the order made
};
ProcessGroups& process_groups() {
  static auto* groups = new ProcessGroups();  // never freed: threads may use it while the process ends
  return *groups;
}
void add_process_group(std::string name, ThreadGroup* group) {
  auto& g = process_groups();
  std::lock_guard l(g.lock);
  g.made.emplace_back(std::move(name), group);
}
}  // namespace

Lane::Lane(std::string name) : thread_(name) { add_process_group(std::move(name), &thread_); }

Lane::~Lane() {
  thread_.stop();
  auto& g = process_groups();
  std::lock_guard l(g.lock);
  std::erase_if(g.made, [this](const auto& entry) { return entry.second == &thread_; });
}

bool Lane::ensure_thread() {
  if (thread_.stopping()) return false;
  if (started_) return true;
  started_ = thread_.start([this](std::stop_token stop) { loop(stop); });
  return started_;
}

void Lane::loop(std::stop_token stop) {
  std::unique_lock g(lock_);
  for (;;) {
    if (!wake_.wait(g, stop, [this] { return !queue_.empty(); })) return;  // stopping
    Job job = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    g.unlock();
    job.run();
    job = Job{};  // what the call holds goes before the next one starts
    g.lock();
    running_ = false;
  }
}

std::size_t Lane::backlog() const {
  std::lock_guard g(lock_);
  return queue_.size() + (running_ ? 1 : 0);
}

ThreadGroup& process_group(std::string_view name) {
  auto& g = process_groups();
  std::lock_guard l(g.lock);
  for (auto& [n, group] : g.made)
    if (n == name) return *group;
  auto* group = new ThreadGroup(std::string(name));  // never freed: threads may use it while the process ends
  g.made.emplace_back(std::string(name), group);
  return *group;
}

bool end_process_groups(std::chrono::steady_clock::time_point until) {
  std::vector<ThreadGroup*> groups;
  {
    auto& g = process_groups();
    std::lock_guard l(g.lock);
    for (auto it = g.made.rbegin(); it != g.made.rend(); ++it) groups.push_back(it->second);
  }
  bool all = true;
  for (ThreadGroup* group : groups) all = group->stop(until) && all;
  return all;
}

}  // namespace quorvan::platform::system
