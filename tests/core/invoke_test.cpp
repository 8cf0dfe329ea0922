// quorvan-invoke as a process: the real tool over the real registry, and the same session over a table
// of test commands (invoke_fixture), driven through argv and stdin.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/child.hpp"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;

const std::string kInvoke = QUORVAN_INVOKE;
const std::string kFixture = INVOKE_FIXTURE;

struct Expected {
  std::vector<std::string> args;  // after the program
  std::string input;              // stdin
  int exit_code;
  std::string out;
  std::string err;
};

void check(const std::string& program, const Expected& e) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), e.args.begin(), e.args.end());
  const ChildRun r = run_child(argv, e.input);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, e.exit_code);
  EXPECT_EQ(r.out, e.out);
  EXPECT_EQ(r.err, e.err);
}

TEST(QuorvanInvoke, UnknownCommandsAndUnreadableArguments) {
  const std::vector<Expected> cases = {
      {{"no_such_command"}, "", 1, "Command no_such_command not found\n", ""},
      {{"no_such_command", "{}"}, "", 1, "Command no_such_command not found\n", ""},
      {{"Get_settings"}, "", 1, "Command Get_settings not found\n", ""},
      {{"no_such_command", "{} {}"}, "", 1, "trailing characters at line 1 column 4\n", ""},
      // A member given twice is refused with the records' text before the body runs, at the top of
      // the arguments or inside one (no tracking starts).
      {{"start_input_tracking", R"({"bounds":{"x":0,"y":0,"width":10,"width":20,"height":5}})"}, "", 1,
       "duplicate field `width` at line 1 column 42\n", ""},
      {{"set_recordings_dir", R"({"path":"/a","path":"/b"})"}, "", 1, "duplicate field `path` at line 1 column 20\n",
       ""},
      {{}, "start_input_tracking {\"bounds\":null,\"bounds\":null}\n", 1,
       "error duplicate field `bounds` at line 1 column 24\n", ""},
      // stdin: one answer line per command line, and exit 1 when any failed
      {{}, "no_such_command\nsleep 0.01\nno_such_command {\"a\":1}\n", 1,
       "error Command no_such_command not found\nerror Command no_such_command not found\n", ""},
      {{}, "", 0, "", ""},
      {{}, "\n# nothing to run\nsleep 0\n", 0, "", ""},
  };
  for (const Expected& e : cases) {
    SCOPED_TRACE(e.args.empty() ? "stdin: " + e.input : e.args[0]);
    check(kInvoke, e);
  }
}

TEST(QuorvanInvoke, TooManyArgumentsShowTheUsage) {
  const ChildRun r = run_child({kInvoke, "get_settings", "{}", "extra"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
}

TEST(QuorvanInvokeSession, OneCommandFromTheCommandLine) {
  const std::vector<Expected> cases = {
      {{"echo_text", R"({"text":"hi \"there\""})"}, "", 0, "\"hi \\\"there\\\"\"\n", ""},
      {{"echo_text"}, "", 1,
       "invalid args `text` for command `echo_text`: command echo_text missing required key text\n", ""},
      {{"echo_text", "  "}, "", 1,
       "invalid args `text` for command `echo_text`: command echo_text missing required key text\n", ""},
      {{"echo_text", R"({"text":1})"}, "", 1,
       "invalid args `text` for command `echo_text`: invalid type: integer `1`, expected a string\n", ""},
      {{"fail_always"}, "", 1, "Failed to read /nowhere: No such file\nsecond line\n", ""},
      {{"count_calls"}, "", 0, "1\n", ""},
      // events from the worker, then from the main thread, which the task waited for
      {{"emit_events"}, "", 0, "true\n",
       "event export-progress {\"progress\":0.5,\"phase\":\"encoding\"}\nevent countdown:start null\n"},
  };
  for (const Expected& e : cases) {
    SCOPED_TRACE(e.args[0]);
    check(kFixture, e);
  }
}

TEST(QuorvanInvokeSession, LinesRunInOrderInOneProcess) {
  const std::string input =
      "count_calls\n"
      "echo_text {\"text\":\"a b\"}\n"
      "# a comment, then a blank line\n"
      "\n"
      "  count_calls   {}  \r\n"
      "fail_always\n"
      "emit_events\n"
      "sleep 0.01\n"
      "no_such_command\n"
      "sleep soon\n"
      "echo_text {\"text\":\n"
      "count_calls\n";
  const ChildRun r = run_child({kFixture}, input);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  const std::string parse_error_prefix = "error EOF while parsing";
  const std::string out = r.out;
  EXPECT_EQ(out.substr(0, out.find(parse_error_prefix)),
            "ok 1\n"
            "ok \"a b\"\n"
            "ok 2\n"
            "error Failed to read /nowhere: No such file\\nsecond line\n"
            "ok true\n"
            "error Command no_such_command not found\n"
            "error invalid sleep duration `soon`\n");
  const std::string tail = out.substr(out.find(parse_error_prefix));
  EXPECT_TRUE(tail.ends_with("\nok 3\n")) << tail;
  EXPECT_EQ(r.err, "event export-progress {\"progress\":0.5,\"phase\":\"encoding\"}\nevent countdown:start null\n");
}

TEST(QuorvanInvokeSession, SleepKeepsTheMainThreadServing) {
  // The closure posted 50 ms after the answer runs while the session sleeps.
  const ChildRun r = run_child({kFixture}, "emit_later\nsleep 2\n");
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "ok null\n");
  EXPECT_EQ(r.err, "event menu-stop-recording null\n");
}

TEST(QuorvanInvokeSession, ResourceFolderBesideTheProgram) {
  const fs::path root = fs::temp_directory_path() / ("quorvan-invoke-" + std::to_string(::getpid()));
  struct Layout {
    const char* made;      // folder made under root, or nullptr
    const char* expected;  // answer, relative to root (empty: none)
  };
  for (const Layout& l : {Layout{"bin/share/quorvan", "bin/share/quorvan"}, Layout{"share/quorvan", "share/quorvan"},
                          Layout{nullptr, ""}}) {
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    if (l.made) fs::create_directories(root / l.made);
    fs::copy_file(kFixture, root / "bin" / "invoke_fixture");
    const ChildRun r = run_child({(root / "bin" / "invoke_fixture").string(), "resource_folder"});
    const std::string expected = *l.expected ? (root / l.expected).string() : std::string();
    EXPECT_EQ(r.out, "\"" + expected + "\"\n") << (l.made ? l.made : "none");
    EXPECT_EQ(r.exit_code, 0);
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace quorvan::testing
