// The single-instance lock and hand-over, between real processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "platform/shell/single_instance.hpp"

namespace {

using namespace quorvan::platform::shell;
namespace fs = std::filesystem;

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorvan-si-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// In a plain folder and in one too deep for a socket's whole path (a long runtime folder): the
// socket is made in the folder under its own name (a cut path would be another file, maybe in
// another folder), it is the user's alone, and a later launch reaches it.
TEST_F(SingleInstance, ALaterLaunchHandsOverItsArgumentsAndFolder) {
  for (const std::string& sub : {std::string("plain"), std::string(120, 'd')}) {
    SCOPED_TRACE(sub.substr(0, 8));
    const fs::path dir = dir_ / sub;
    fs::create_directories(dir);
    std::mutex lock;
    std::condition_variable cv;
    std::optional<HandOver> got;
    auto first = InstanceLock::acquire(dir, "app", {}, [&](HandOver h) {
      std::lock_guard<std::mutex> g(lock);
      got = std::move(h);
      cv.notify_all();
    });
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_EQ(first->first, InstanceLock::Outcome::Primary);
    struct stat st {};
    ASSERT_EQ(lstat((dir / "app.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) names.push_back(e.path().lexically_relative(dir_).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{sub, sub + "/app.lock", sub + "/app.sock"}));

    // A second launch, in a process of its own.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto second = InstanceLock::acquire(dir, "app", HandOver{{"quorvan", "/some/project"}, "/work/dir"}, nullptr);
      _exit(second && second->first == InstanceLock::Outcome::HandedOver ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    {
      std::unique_lock<std::mutex> g(lock);
      ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return got.has_value(); }));
      EXPECT_EQ(got->args, (std::vector<std::string>{"quorvan", "/some/project"}));
      EXPECT_EQ(got->cwd, "/work/dir");
    }
    first->second->release();
    EXPECT_FALSE(fs::exists(dir / "app.sock"));
    fs::remove_all(dir);
  }
}

TEST_F(SingleInstance, ALockLeftByACrashIsFreeAndItsSocketReplaced) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto r = InstanceLock::acquire(dir_, "app", {}, nullptr);
    // Dies without letting go: the socket file stays behind.
    _exit(r && r->first == InstanceLock::Outcome::Primary ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(fs::exists(dir_ / "app.sock"));
  auto again = InstanceLock::acquire(dir_, "app", {}, nullptr);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->first, InstanceLock::Outcome::Primary);
}

TEST_F(SingleInstance, AReleasedLockLetsTheNextLaunchStart) {
  auto first = InstanceLock::acquire(dir_, "app", {}, nullptr);
  ASSERT_TRUE(first.has_value());
  first->second->release();
  EXPECT_FALSE(fs::exists(dir_ / "app.sock"));
  auto next = InstanceLock::acquire(dir_, "app", {}, nullptr);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->first, InstanceLock::Outcome::Primary);
}

TEST(InstanceFolder, IsPrivateToTheUser) {
  fs::path rt = fs::temp_directory_path() / ("quorvan-rt-" + std::to_string(getpid()));
  fs::remove_all(rt);
  fs::create_directories(rt);
  setenv("XDG_RUNTIME_DIR", rt.c_str(), 1);
  auto d = instance_dir("com.example.app");
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(*d, rt / "com.example.app");
  EXPECT_EQ(fs::status(*d).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  // A folder others may enter is refused.
  fs::permissions(*d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, fs::perm_options::replace);
  EXPECT_FALSE(instance_dir("com.example.app").has_value());
  fs::remove_all(rt);
  unsetenv("XDG_RUNTIME_DIR");
}

// ---- Folders that killed processes left behind

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// A process that makes a private folder under TMPDIR=`base` and then waits on a pipe until it is
// killed: the folder's path, as the real owner marked it.
class FolderOwner {
 public:
  FolderOwner(const fs::path& base, const std::string& prefix) {
    int p[2];
    if (pipe(p) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(p[0]);
      setenv("TMPDIR", base.c_str(), 1);
      auto f = PrivateFolder::make(prefix, /*runtime=*/false);
      std::string line = f ? (*f)->path().string() + "\n" : "\n";
      (void)!write(p[1], line.data(), line.size());
      pause();
      _exit(0);
    }
    close(p[1]);
    std::string got;
    char c[512];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pf{p[0], POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0) continue;
      ssize_t n = read(p[0], c, sizeof c);
      if (n <= 0) break;
      got.append(c, static_cast<std::size_t>(n));
    }
    close(p[0]);
    if (auto nl = got.find('\n'); nl != std::string::npos) path_ = got.substr(0, nl);
  }
  ~FolderOwner() { kill_now(); }
  // Ends it the way a crash does: nothing of it runs afterwards, no destructor.
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  const fs::path& path() const { return path_; }

 private:
  pid_t pid_ = -1;
  fs::path path_;
};

class Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorvan-sweep-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    base_ = dir_ / "base";
    outside_ = dir_ / "outside";
    fs::create_directories(base_);
    fs::create_directories(outside_);
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The marker a process that has ended wrote: made by a real owner that was then killed.
  std::string dead_marker() {
    FolderOwner dead(dir_, "quorvan-donor");
    EXPECT_FALSE(dead.path().empty());
    std::string m = read_text(dead.path() / ".owner");
    dead.kill_now();
    return m;
  }
  // A folder in the base as mkdtemp makes one, with `marker` (none when empty) in it.
  fs::path folder(const std::string& name, const std::string& marker, fs::perms mode = fs::perms::owner_all) {
    fs::path d = base_ / name;
    fs::create_directory(d);
    std::ofstream(d / "media.sock.stand-in") << "x";
    if (!marker.empty()) write_text(d / ".owner", marker);
    fs::permissions(d, mode, fs::perm_options::replace);
    return d;
  }
  fs::path dir_, base_, outside_;
};

TEST_F(Sweep, OnlyFoldersOfProvablyDeadOwnersGo) {
  const std::string dead = dead_marker();
  ASSERT_FALSE(dead.empty());
  // This very process as owner, its real start time, the lock not held: alive by /proc alone.
  setenv("TMPDIR", dir_.c_str(), 1);
  auto mine = PrivateFolder::make("quorvan-donor", false);
  unsetenv("TMPDIR");
  ASSERT_TRUE(mine.has_value()) << mine.error();
  const std::string alive = read_text((*mine)->path() / ".owner");
  ASSERT_EQ(alive.substr(0, alive.find(' ')), std::to_string(getpid()));
  // Our pid (alive) with another start time: the pid of an owner that ended, now held by us.
  const std::string reused =
      std::to_string(getpid()) + " " + std::to_string(std::stoull(alive.substr(alive.find(' ') + 1)) + 1) + "\n";

  const fs::path target = outside_ / "target.txt";
  const fs::path target_dir = outside_ / "tree";
  write_text(target, "keep me");
  fs::create_directories(target_dir / "deeper");
  write_text(target_dir / "deeper" / "file", "keep me too");

  struct Case {
    const char* what;
    std::function<fs::path()> make;
    bool swept;
  };
  const Case cases[] = {
      {"a dead owner's folder", [&] { return folder("qv-aaaaa1", dead); }, true},
      {"a dead owner's folder with links inside to a file and a folder outside",
       [&] {
         fs::path d = folder("qv-aaaaa2", dead);
         fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
         fs::create_symlink(target, d / "link-to-file");
         fs::create_symlink(target_dir, d / "link-to-folder");
         fs::create_directories(d / "sub");
         fs::create_symlink(target_dir / "deeper", d / "sub" / "link");
         return d;
       },
       true},
      {"a pid now held by a process that started at another time", [&] { return folder("qv-aaaaa3", reused); }, true},
      {"a live process's folder", [&] { return folder("qv-bbbbb1", alive); }, false},
      // An older version's, one another instance is making this moment, or the instance folder
      // /tmp/<identifier>-<uid> when the uid has six digits.
      {"a folder without a marker", [&] { return folder("qv-bbbbb2", ""); }, false},
      {"a marker that does not parse", [&] { return folder("qv-bbbbb3", "12 ticks\n"); }, false},
      {"a marker with more after it", [&] { return folder("qv-bbbbb4", dead + "1 2\n"); }, false},
      {"a marker that names pid 0", [&] { return folder("qv-bbbbb5", "0 1\n"); }, false},
      {"a marker that is a folder",
       [&] {
         fs::path d = folder("qv-bbbbb6", "");
         fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
         fs::create_directory(d / ".owner");
         return d;
       },
       false},
      {"a marker that is a link to a dead owner's marker",
       [&] {
         write_text(outside_ / "marker", dead);
         fs::path d = folder("qv-bbbbb7", "");
         fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
         fs::create_symlink(outside_ / "marker", d / ".owner");
         return d;
       },
       false},
      {"a folder group members may read", [&] { return folder("qv-bbbbb8", dead, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec); }, false},
      {"a folder others may enter", [&] { return folder("qv-bbbbb9", dead, fs::perms::owner_all | fs::perms::others_exec); }, false},
      {"a foreign prefix", [&] { return folder("qw-ccccc1", dead); }, false},
      {"our prefix without the dash", [&] { return folder("qvccccc2", dead); }, false},
      {"a suffix of five", [&] { return folder("qv-cccc3", dead); }, false},
      {"a suffix of seven", [&] { return folder("qv-ccccc44", dead); }, false},
      {"a suffix with a dot", [&] { return folder("qv-cc.cc5", dead); }, false},
      {"a longer prefix that starts like ours", [&] { return folder("qv-media-ccccc6", dead); }, false},
      {"a plain file named like ours",
       [&] {
         write_text(base_ / "qv-ddddd1", dead);
         return base_ / "qv-ddddd1";
       },
       false},
      {"a link named like ours to a dead owner's folder elsewhere",
       [&] {
         fs::path d = outside_ / "qv-elsewhere";
         fs::create_directory(d);
         write_text(d / ".owner", dead);
         write_text(d / "precious", "keep me");
         fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
         fs::create_symlink(d, base_ / "qv-ddddd2");
         return base_ / "qv-ddddd2";
       },
       false},
  };
  std::vector<fs::path> made;
  for (const auto& c : cases) made.push_back(c.make());

  auto removed = sweep_private_folders(base_, "qv");
  std::set<std::string> gone(removed.begin(), removed.end());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(present(made[i]), !cases[i].swept) << made[i];
    EXPECT_EQ(gone.count(made[i].filename().string()), cases[i].swept ? 1u : 0u);
  }
  EXPECT_EQ(gone.size(), 3u);
  // Nothing a link pointed at was touched.
  EXPECT_EQ(read_text(target), "keep me");
  EXPECT_EQ(read_text(target_dir / "deeper" / "file"), "keep me too");
  EXPECT_EQ(read_text(outside_ / "qv-elsewhere" / "precious"), "keep me");
  EXPECT_TRUE(fs::exists(outside_ / "qv-elsewhere" / ".owner"));
  EXPECT_EQ(read_text(outside_ / "marker"), dead);
  // The sweeper's own folder stays, of course.
  EXPECT_TRUE(fs::exists((*mine)->path() / ".owner"));
}

// A process /proc does not show as running may still be alive where this /proc cannot see it (another
// pid namespace): its lock on the marker keeps the folder.
TEST_F(Sweep, AHeldLockKeepsTheFolderWhateverTheMarkerSays) {
  const fs::path d = folder("qv-lock01", dead_marker());
  int fd = open((d / ".owner").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  EXPECT_TRUE(sweep_private_folders(base_, "qv").empty());
  EXPECT_TRUE(fs::exists(d / "media.sock.stand-in"));
  close(fd);
  EXPECT_EQ(sweep_private_folders(base_, "qv"), std::vector<std::string>{"qv-lock01"});
  EXPECT_FALSE(fs::exists(d));
}

// Real owners, each its own process: while one runs, no sweep (another instance's start-up) takes its
// folder; once it is killed, the next folder made under the same base and prefix sweeps it, and only
// it.
TEST_F(Sweep, AKilledOwnersFolderGoesWhenTheNextIsMadeAndALiveOnesStays) {
  FolderOwner live(base_, "qv");
  FolderOwner killed(base_, "qv");
  ASSERT_FALSE(live.path().empty());
  ASSERT_FALSE(killed.path().empty());
  ASSERT_EQ(live.path().parent_path(), base_);
  // The marker: "<pid> <start>", a regular file of this user alone.
  struct stat st {};
  ASSERT_EQ(lstat((killed.path() / ".owner").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_TRUE(sweep_private_folders(base_, "qv").empty());
  EXPECT_TRUE(fs::exists(killed.path()));

  killed.kill_now();
  ASSERT_TRUE(fs::exists(killed.path())) << "the killed process removed its folder after all";
  setenv("TMPDIR", base_.c_str(), 1);
  auto next = PrivateFolder::make("qv", /*runtime=*/false);
  unsetenv("TMPDIR");
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_FALSE(fs::exists(killed.path()));
  EXPECT_TRUE(fs::exists(live.path() / ".owner"));
  EXPECT_TRUE(fs::exists((*next)->path() / ".owner"));
  // The one that ends normally removes its own.
  fs::path own = (*next)->path();
  next->reset();
  EXPECT_FALSE(fs::exists(own));
}

}  // namespace
