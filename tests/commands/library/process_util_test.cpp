// Timed child runs and the duration probe, with fake programs and with the real ffprobe.
#include "commands/process_util.hpp"

#include <cerrno>
#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include "support/library_fixture.hpp"

namespace {

using namespace quorvan::testing;
using namespace quorvan::commands::process_util;

class ChildProcesses : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("proc"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A fake program; answers its path.
  std::string script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    write_script(p, body);
    return p.string();
  }
  fs::path dir_;
};

TEST_F(ChildProcesses, ArgumentsArePassedOneByOneWithoutAShell) {
  const auto prog = script("args", "printf '[%s]\\n' \"$@\"");
  auto r = run_with_timeout(prog, {"a b", "\"q\"", "$HOME", "", "*"}, 10);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "[a b]\n[\"q\"]\n[$HOME]\n[]\n[*]\n");
  EXPECT_TRUE(r->success);
  EXPECT_FALSE(r->timed_out);
}

TEST_F(ChildProcesses, OutcomesOfARun) {
  struct Case {
    const char* name;
    std::string body;
    bool success;
    std::string out, err;
  };
  const Case cases[] = {
      {"exit 0", "echo out; echo err >&2", true, "out\n", "err\n"},
      {"non-zero exit", "echo partial; exit 3", false, "partial\n", ""},
      {"ended by a signal of its own", "echo before; kill -9 $$", false, "before\n", ""},
      {"standard input is the null device", "cat; echo done", true, "done\n", ""},
  };
  for (const auto& c : cases) {
    auto r = run_with_timeout(script("case", c.body), {}, 10);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    EXPECT_EQ(r->success, c.success) << c.name;
    EXPECT_FALSE(r->timed_out) << c.name;
    EXPECT_EQ(r->out, c.out) << c.name;
    EXPECT_EQ(r->err, c.err) << c.name;
  }
}

TEST_F(ChildProcesses, MegabytesOnBothPipesAreReadWhole) {
  auto r = run_with_timeout(script("loud", "head -c 6000000 /dev/zero >&2; head -c 3000000 /dev/zero"), {}, 60);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->err.size(), 6'000'000u);
  EXPECT_EQ(r->out.size(), 3'000'000u);
}

TEST_F(ChildProcesses, AHangingChildIsKilledAtItsLimitAndItsOutputKept) {
  // The script's own child (sleep) holds the pipes too; the kill reaches it as well.
  auto r = run_with_timeout(script("hang", "echo started; sleep 60; echo never"), {}, 2);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_TRUE(WIFSIGNALED(r->wait_status) && WTERMSIG(r->wait_status) == SIGKILL);
}

TEST_F(ChildProcesses, OutputHeldOpenByWhatTheChildLeftRunningEndsAtTheLimit) {
  // The script ends at once, but its background job keeps both pipes open: the run still ends at its
  // limit, with what came before, and the job is killed with the child's process group.
  auto r = run_with_timeout(script("leaves", "(sleep 20; echo late; echo late >&2) & echo early"), {}, 1);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->success);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "early\n");
  EXPECT_EQ(r->err, "");
}

TEST_F(ChildProcesses, StartErrorsAreOperatingSystemErrors) {
  write_file(dir_ / "not-executable", "#!/bin/sh\n");
  const std::pair<std::string, std::string> cases[] = {
      {(dir_ / "missing").string(), "No such file or directory (os error 2)"},
      {"quorvan-no-such-program", "No such file or directory (os error 2)"},
      {(dir_ / "not-executable").string(), "Permission denied (os error 13)"},
      {dir_.string(), "Permission denied (os error 13)"},
  };
  for (const auto& [program, error] : cases) {
    auto r = run_with_timeout(program, {}, 5);
    ASSERT_FALSE(r.has_value()) << program;
    EXPECT_EQ(r.error(), error) << program;
  }
}

TEST_F(ChildProcesses, TheBareNameIsSearchedOnPath) {
  script("quorvan-fake-tool", "echo found");
  EnvGuard env;
  env.set("PATH", dir_.string() + ":/usr/bin:/bin");
  auto r = run_with_timeout("quorvan-fake-tool", {}, 5);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "found\n");
}

TEST_F(ChildProcesses, TheWorkingDirectoryCanBeChosen) {
  fs::create_directories(dir_ / "work");
  auto r = run_with_timeout("/bin/pwd", {}, 5, {.working_dir = dir_ / "work"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, (fs::canonical(dir_ / "work")).string() + "\n");
}

// When the child's status cannot be read, the child is killed and reaped all the same.
TEST_F(ChildProcesses, AChildWhoseStatusQueryFailsIsKilledAndReaped) {
  const fs::path pid_file = dir_ / "pid";
  const auto prog = script("sleeper", "echo $$ > " + pid_file.string() + "; exec sleep 60");
  for (int fail_after : {0, 3}) {
    fs::remove(pid_file);
    int calls = 0;
    RunOptions options;
    options.query_status = [&](pid_t pid, siginfo_t* info, int flags) -> int {
      // Let the child write its pid first, then fail like a broken waitid.
      if (calls++ < fail_after || !fs::exists(pid_file) || fs::file_size(pid_file) == 0) {
        return ::waitid(P_PID, static_cast<id_t>(pid), info, flags);
      }
      errno = EINVAL;
      return -1;
    };
    auto r = run_with_timeout(prog, {}, 30, options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Invalid argument (os error 22)");
    const pid_t child = std::stoi(read_file(pid_file));
    // Reaped: not even a zombie is left under that pid.
    EXPECT_EQ(::kill(child, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
  }
}

TEST_F(ChildProcesses, TheFirstCandidateThatStartsIsRun) {
  const auto good = script("good", "echo ran");
  const std::string_view candidates[] = {"/nonexistent/ffmpeg", "quorvan-no-such-program", good};
  auto r = run_first_candidate(candidates, {}, 5);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->program, good);
  EXPECT_EQ(r->output.out, "ran\n");

  const std::string_view none[] = {"/nonexistent/ffmpeg", "quorvan-no-such-program"};
  auto f = run_first_candidate(none, {}, 5);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().program, "quorvan-no-such-program");
  EXPECT_EQ(f.error().error, "No such file or directory (os error 2)");

  // A candidate that starts and fails is still the one run.
  const auto failing = script("failing", "exit 1");
  const std::string_view first_fails[] = {failing, good};
  r = run_first_candidate(first_fails, {}, 5);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->program, failing);
  EXPECT_FALSE(r->output.success);
}

TEST(ProbeOutput, ReadsThePositiveNumberOnTheFirstLine) {
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"12.5\r\n", 12.5},
      {"  7.25  \n", 7.25},
      {"3.0\n4.0\n", 3.0},
      {"42", 42.0},
      {"+1.5e1\n", 15.0},
      {".5\n", 0.5},
      {"\xc2\xa0" "8\n", 8.0},  // a no-break space is trimmed like any white space
      {"N/A\n", std::nullopt},
      {"0\n", std::nullopt},
      {"0.000\n", std::nullopt},
      {"-3.5\n", std::nullopt},
      {"inf\n", std::nullopt},
      {"nan\n", std::nullopt},
      {"1e400\n", std::nullopt},
      {"", std::nullopt},
      {"\n5.0\n", std::nullopt},
      {"5.0 s\n", std::nullopt},
      {"0x10\n", std::nullopt},
      {"\xff\xfe\x01garbage", std::nullopt},
  };
  for (const auto& [out, expected] : cases) EXPECT_EQ(parse_probe_output(out), expected) << out;
}

TEST_F(ChildProcesses, TheProbeMovesOnUntilACandidateAnswers) {
  const auto na = script("na", "echo N/A");
  const auto zero = script("zero", "echo 0.0");
  const auto garbage = script("garbage", "printf '\\377\\376garbage'");
  const auto empty = script("empty", "true");
  const auto failing = script("failing", "echo 5.0; exit 1");
  const auto hang = script("hang", "echo 9.0; sleep 60");
  const auto good = script("good", "printf '12.5\\r\\n'");
  const auto args = script("args", "[ \"$*\" = \"-v error -show_entries format=duration -of "
                                   "default=noprint_wrappers=1:nokey=1 /media/My clip.mp4\" ] && echo 2.5");
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"the first answers", {good, na}, 12.5},
      {"N/A, zero, garbage and nothing are passed over", {na, zero, garbage, empty, good}, 12.5},
      {"a failing run is passed over whatever it printed", {failing, good}, 12.5},
      {"a killed run is passed over whatever it printed", {hang, good}, 12.5},
      {"missing programs are passed over", {"/nonexistent/ffprobe", "quorvan-no-such-program", good}, 12.5},
      {"the arguments", {args}, 2.5},
      {"nobody answers", {na, zero, failing}, std::nullopt},
      {"no program at all", {"/nonexistent/ffprobe", "quorvan-no-such-program"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> views(c.candidates.begin(), c.candidates.end());
    EXPECT_EQ(probe_duration_sec_with(views, "/media/My clip.mp4", 3), c.expected) << c.name;
  }
}

// The real ffprobe on a clip made by ffmpeg.
TEST_F(ChildProcesses, TheRealProbeReadsTheDurationOfAClip) {
  if (::access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const fs::path clip = dir_ / "clip with space.mp4";
  auto made = run_with_timeout("/usr/bin/ffmpeg",
                               {"-hide_banner", "-v", "error", "-f", "lavfi", "-i",
                                "testsrc=duration=2:size=160x120:rate=10", "-c:v", "mpeg4", clip.string()},
                               60);
  ASSERT_TRUE(made.has_value() && made->success) << (made ? made->err : made.error());
  auto d = probe_duration_sec(clip);
  ASSERT_TRUE(d.has_value());
  EXPECT_NEAR(*d, 2.0, 0.05);

  // Files ffprobe cannot read, or that do not exist, have no duration.
  write_file(dir_ / "text.mp4", "not a movie");
  EXPECT_EQ(probe_duration_sec(dir_ / "text.mp4"), std::nullopt);
  EXPECT_EQ(probe_duration_sec(dir_ / "missing.mp4"), std::nullopt);
}

}  // namespace
