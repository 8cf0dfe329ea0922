// The single-instance lock and hand-over, between real processes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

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

TEST_F(SingleInstance, ALaterLaunchHandsOverItsArgumentsAndFolder) {
  std::mutex lock;
  std::condition_variable cv;
  std::optional<HandOver> got;
  auto first = InstanceLock::acquire(dir_, "app", {}, [&](HandOver h) {
    std::lock_guard<std::mutex> g(lock);
    got = std::move(h);
    cv.notify_all();
  });
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ(first->first, InstanceLock::Outcome::Primary);
  // The socket is the user's alone.
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "app.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // A second launch, in a process of its own.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto second = InstanceLock::acquire(dir_, "app", HandOver{{"quorvan", "/some/project"}, "/work/dir"}, nullptr);
    _exit(second && second->first == InstanceLock::Outcome::HandedOver ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::unique_lock<std::mutex> g(lock);
  ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return got.has_value(); }));
  EXPECT_EQ(got->args, (std::vector<std::string>{"quorvan", "/some/project"}));
  EXPECT_EQ(got->cwd, "/work/dir");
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

}  // namespace
