// Whole-file replacement on a real folder: what sits at the target name is replaced, never written
// through, and a writer that dies or fails half way leaves the old file whole.
#include "platform/system/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace sys = quorvan::platform::system;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_plain(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

int entries(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

struct TempFolder {
  fs::path path = quorvan::testing::make_temp_dir("atomic");
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

// What is at the target name beforehand: nothing, a file, a link to a file kept elsewhere, a dangling
// link, a FIFO with a reader waiting. Each is replaced by a regular file; the link's file and the FIFO's
// reader receive nothing.
TEST(AtomicFile, ReplacesWhateverIsAtTheTargetName) {
  enum class Before { Nothing, File, LinkToFile, DanglingLink, Fifo };
  const struct {
    const char* label;
    Before before;
  } cases[] = {
      {"nothing", Before::Nothing},          {"regular file", Before::File},
      {"link to a file", Before::LinkToFile}, {"dangling link", Before::DanglingLink},
      {"FIFO", Before::Fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder dir;
    const fs::path target = dir.path / "settings.json";
    const fs::path elsewhere = dir.path / "elsewhere";
    int fifo_reader = -1;
    int expected_entries = 1;
    switch (c.before) {
      case Before::Nothing: break;
      case Before::File: write_plain(target, "old"); break;
      case Before::LinkToFile:
        write_plain(elsewhere, "kept");
        fs::create_symlink(elsewhere, target);
        expected_entries = 2;
        break;
      case Before::DanglingLink: fs::create_symlink(elsewhere, target); break;
      case Before::Fifo:
        ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
        // Open without blocking so a write through the FIFO would land here instead of hanging.
        fifo_reader = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fifo_reader, 0);
        break;
    }

    auto written = sys::write_file_atomically(target, "new text", 0644);
    ASSERT_TRUE(written.has_value()) << written.error().path << ": " << std::strerror(written.error().error);

    struct stat st{};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(target), "new text");
    EXPECT_EQ(entries(dir.path), expected_entries) << "a temporary file was left";
    if (c.before == Before::LinkToFile) {
      EXPECT_EQ(read_file(elsewhere), "kept");
    }
    if (c.before == Before::DanglingLink) {
      EXPECT_FALSE(fs::exists(elsewhere));
    }
    if (fifo_reader >= 0) {
      char buf[16];
      EXPECT_LE(::read(fifo_reader, buf, sizeof buf), 0) << "the text went through the FIFO";
      ::close(fifo_reader);
    }
  }
}

// The mode asked for, through the umask or exactly.
TEST(AtomicFile, SetsTheModeAskedFor) {
  const struct {
    mode_t mode;
    sys::FileMode rule;
    mode_t umask;
    mode_t expected;
  } cases[] = {
      {0666, sys::FileMode::UnderUmask, 022, 0644},
      {0644, sys::FileMode::UnderUmask, 077, 0600},
      {0600, sys::FileMode::Exact, 0277, 0600},
      {0640, sys::FileMode::Exact, 077, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << " umask " << c.umask);
    TempFolder dir;
    const mode_t saved = ::umask(c.umask);
    auto written = sys::write_file_atomically(dir.path / "f", "x", c.mode, c.rule);
    ::umask(saved);
    ASSERT_TRUE(written.has_value());
    struct stat st{};
    ASSERT_EQ(::stat((dir.path / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
  }
}

// A child process writes a large text over an existing file and runs into a file-size limit half way:
// either it is killed there (the signal's default) or its write fails. The old file stays whole both ways;
// a failed write also removes its temporary file and says which step failed.
TEST(AtomicFile, WriterStoppedHalfWayLeavesTheOldFileWhole) {
  const struct {
    const char* label;
    bool killed;
  } cases[] = {{"killed while writing", true}, {"write refused", false}};
  const std::string old_text(10000, 'o');
  const std::string new_text(1 << 20, 'n');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder dir;
    const fs::path target = dir.path / "cursors.json";
    write_plain(target, old_text);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      const rlimit small{64 * 1024, 64 * 1024};
      ::setrlimit(RLIMIT_FSIZE, &small);
      ::signal(SIGXFSZ, c.killed ? SIG_DFL : SIG_IGN);
      auto written = sys::write_file_atomically(target, new_text, 0644);
      if (written) ::_exit(0);
      const bool write_step = written.error().step == sys::AtomicWriteError::Step::Write;
      ::_exit(write_step && written.error().error == EFBIG ? 3 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (c.killed) {
      ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
      EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 3) << "expected a write-step error with EFBIG";
      EXPECT_EQ(entries(dir.path), 1) << "the temporary file was left";
    }
    EXPECT_EQ(read_file(target), old_text);
  }
}

// A folder that does not exist: the create step fails on the temporary file's path, nothing is made.
TEST(AtomicFile, MissingFolderFailsAtCreate) {
  TempFolder dir;
  auto written = sys::write_file_atomically(dir.path / "absent" / "f", "x", 0644);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().step, sys::AtomicWriteError::Step::Create);
  EXPECT_EQ(written.error().error, ENOENT);
  EXPECT_EQ(written.error().path.parent_path(), dir.path / "absent");
  EXPECT_EQ(entries(dir.path), 0);
}

// A temporary file of the caller's naming: the text goes through it and it is gone afterwards; an
// entry already standing at that name (a file, or a link to a file kept elsewhere) is neither written
// nor followed: the create step fails on it and the target and the entry stay as they were.
TEST(AtomicFile, NamedTemporaryIsMadeNewOrRefused) {
  enum class AtTemp { Nothing, File, LinkToFile };
  const struct {
    const char* label;
    AtTemp at_temp;
  } cases[] = {
      {"free name", AtTemp::Nothing}, {"file at the name", AtTemp::File}, {"link at the name", AtTemp::LinkToFile}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder dir;
    const fs::path target = dir.path / "project.json";
    const fs::path temp = dir.path / ".project.json.tmp-given";
    const fs::path elsewhere = dir.path / "elsewhere";
    write_plain(target, "old");
    int expected_entries = 1;
    if (c.at_temp == AtTemp::File) {
      write_plain(temp, "standing");
      expected_entries = 2;
    } else if (c.at_temp == AtTemp::LinkToFile) {
      write_plain(elsewhere, "kept");
      fs::create_symlink(elsewhere, temp);
      expected_entries = 3;
    }

    auto written = sys::write_file_atomically_via(target, temp, "new text", 0644);
    if (c.at_temp == AtTemp::Nothing) {
      ASSERT_TRUE(written.has_value()) << std::strerror(written.error().error);
      EXPECT_EQ(read_file(target), "new text");
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().step, sys::AtomicWriteError::Step::Create);
      EXPECT_EQ(written.error().error, EEXIST);
      EXPECT_EQ(written.error().path, temp);
      EXPECT_EQ(read_file(target), "old");
    }
    EXPECT_EQ(entries(dir.path), expected_entries);
    if (c.at_temp == AtTemp::File) {
      EXPECT_EQ(read_file(temp), "standing");
    }
    if (c.at_temp == AtTemp::LinkToFile) {
      EXPECT_EQ(read_file(elsewhere), "kept");
    }
  }
}

// A file its writer keeps: the lock taken on the temporary file is held once the file has the target's
// name (another opener cannot take it), the descriptor answered is the file at the name, and a hold that
// fails leaves the old file and no temporary file behind.
TEST(AtomicFile, AHeldFileIsLockedBeforeItHasItsName) {
  TempFolder dir;
  const fs::path target = dir.path / ".owner";
  write_plain(target, "old\n");
  fs::path seen_at_hold;
  auto held = sys::write_file_atomically_held(target, "123 456\n", 0600, sys::FileMode::Exact, [&](int fd) {
    // The lock is taken while the file has only its temporary name.
    seen_at_hold = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
    return ::flock(fd, LOCK_EX) == 0;
  });
  ASSERT_TRUE(held.has_value()) << std::strerror(held.error().error);
  EXPECT_NE(seen_at_hold, target);
  EXPECT_EQ(seen_at_hold.parent_path(), dir.path);
  EXPECT_EQ(read_file(target), "123 456\n");
  struct stat by_fd {};
  struct stat by_name {};
  ASSERT_EQ(::fstat(*held, &by_fd), 0);
  ASSERT_EQ(::stat(target.c_str(), &by_name), 0);
  EXPECT_EQ(by_fd.st_ino, by_name.st_ino);
  EXPECT_EQ(by_name.st_mode & 0777, 0600u);
  const int other = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the lock is held under the target's name";
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(*held);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "closing the answer releases it";
  ::close(other);
  EXPECT_EQ(entries(dir.path), 1);

  auto refused = sys::write_file_atomically_held(target, "new\n", 0600, sys::FileMode::Exact, [](int) {
    errno = ENOLCK;
    return false;
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().step, sys::AtomicWriteError::Step::Hold);
  EXPECT_EQ(refused.error().error, ENOLCK);
  EXPECT_EQ(read_file(target), "123 456\n");
  EXPECT_EQ(entries(dir.path), 1) << "the temporary file is gone";
}
