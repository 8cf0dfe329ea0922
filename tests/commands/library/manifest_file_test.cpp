// project.json's life cycle: parse with the schema check and the version-2 migration, load with the
// restore from the backup, and the atomic save.
#include "commands/project.hpp"

#include <csignal>
#include <random>
#include <set>
#include <regex>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/library_fixture.hpp"
#include "commands/settings.hpp"
#include "base/json/record.hpp"

namespace {

using namespace quorvan::testing;
using namespace quorvan::commands::project;
namespace models = quorvan::models;
namespace json = quorvan::json;

models::ProjectManifest sample(std::int64_t secs = kMarch7th0805Utc) {
  auto m = models::ProjectManifest::create(fixed_clock(instant(secs, 250'000'000)));
  m.recording.duration_seconds = 12.5;
  m.recording.source_name = "Display 1";
  m.media.screen_preview = "media/screen/preview.mp4";
  return m;
}

class ManifestFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("manifest"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path primary() const { return dir_ / "project.json"; }
  fs::path backup() const { return dir_ / "project.json.bak"; }
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    for (const auto& n : entries(dir_)) {
      if (n.starts_with(".project.json.tmp-")) out.push_back(n);
    }
    return out;
  }

  fs::path dir_;
};

// ---- parse_manifest ----

TEST_F(ManifestFile, ParseRefusesWhatIsNotAReadableManifest) {
  const std::string v3 = json::to_pretty(sample());
  const auto with_version = [&](const std::string& version) {
    return std::regex_replace(v3, std::regex("\"version\": 3"), "\"version\": " + version);
  };
  const std::pair<std::string, std::string> cases[] = {
      {"{\"version\": 3", "Failed to parse manifest JSON: " + json::parse("{\"version\": 3").error()},
      {"[3]", "Invalid manifest: root must be a JSON object"},
      {"\"text\"", "Invalid manifest: root must be a JSON object"},
      {"{}", "Invalid manifest: missing numeric `version`"},
      {with_version("null"), "Invalid manifest: missing numeric `version`"},
      {with_version("3.0"), "Invalid manifest: missing numeric `version`"},
      {with_version("\"3\""), "Invalid manifest: missing numeric `version`"},
      {with_version("-1"), "Invalid manifest: missing numeric `version`"},
      {with_version("3e0"), "Invalid manifest: missing numeric `version`"},
      {with_version("4"), "Unsupported manifest schema version 4 (max supported 3)"},
      {with_version("18446744073709551615"), "Unsupported manifest schema version 18446744073709551615 (max supported 3)"},
      {with_version("1"), "Unsupported manifest schema version 1 (migration path unavailable)"},
      {with_version("0"), "Unsupported manifest schema version 0 (migration path unavailable)"},
      {R"({"version": 3, "modifiedAt": "x"})", "Failed to deserialize manifest: missing field `createdAt`"},
      {R"({"version": 2, "createdAt": "t", "media": null})", "Invalid manifest: `media` must be a JSON object"},
      {R"({"version": 2, "createdAt": "t", "editing": [1]})", "Invalid manifest: `editing` must be a JSON object"},
      {R"({"version": 2})", "Failed to deserialize manifest: missing field `createdAt`"},
      {R"({"version": 2, "createdAt": "t", "merging": null})",
       "Failed to deserialize manifest: invalid type: null, expected a boolean"},
  };
  for (const auto& [text, error] : cases) {
    auto r = parse_manifest(text, dir_);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

TEST_F(ManifestFile, ParseReadsAVersionThreeManifestUnchanged) {
  const auto m = sample();
  auto r = parse_manifest(json::to_pretty(m), dir_);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->migrated);
  EXPECT_EQ(r->manifest, m);
}

TEST_F(ManifestFile, MigratesAMinimalVersionTwoManifest) {
  auto r = parse_manifest(R"({"version": 2, "createdAt": "2024-05-01T10:00:00+00:00", "legacy": 1})", dir_);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->migrated);
  models::ProjectManifest expected;
  expected.created_at = "2024-05-01T10:00:00+00:00";
  expected.modified_at = expected.created_at;
  EXPECT_EQ(r->manifest, expected);
  EXPECT_EQ(r->manifest.version, 3u);
  EXPECT_EQ(r->manifest.app_version, "0.1.5");
  EXPECT_EQ(json::to_pretty(r->manifest).find("legacy"), std::string::npos);
}

TEST_F(ManifestFile, MigrationOnlyAddsWhatIsMissing) {
  const std::string text = R"({
    "version": 2, "createdAt": "c", "modifiedAt": "m", "appVersion": "0.0.9",
    "recording": {"durationSeconds": 3, "originalWidth": 800, "originalHeight": 600, "recordingScale": 1,
                  "fps": 30, "sourceType": "window", "sessionStartTimeNs": 5,
                  "trackFirstTimestamps": {"screen": 1, "webcam": 2, "mic": 3}},
    "media": {"screenSegmentsDir": "s", "cursorDir": "c", "inputDir": null},
    "editing": {"zoomEnabled": false, "playheadPosition": 2.5, "zoomGenerated": true}
  })";
  auto r = parse_manifest(text, dir_);
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto& m = r->manifest;
  EXPECT_EQ(m.modified_at, "m");
  EXPECT_EQ(m.app_version, "0.0.9");
  EXPECT_EQ(m.recording.original_width, 800u);
  EXPECT_EQ(m.recording.source_type, "window");
  EXPECT_EQ(m.media.screen_segments_dir, "s");
  EXPECT_FALSE(m.media.input_dir.has_value());  // present as null: not looked up
  EXPECT_FALSE(m.editing.zoom_enabled);
  EXPECT_EQ(m.editing.playhead_position, 2.5);
  EXPECT_TRUE(m.editing.zoom_generated);
  EXPECT_EQ(m.editing.video_style, models::default_video_style());
  EXPECT_EQ(m.editing.cursor_settings, models::default_cursor_settings());
  EXPECT_TRUE(m.editing.segments.empty());
}

TEST_F(ManifestFile, MigrationCopiesCreatedAtWhateverItHolds) {
  auto r = parse_manifest(R"({"version": 2, "createdAt": 7})", dir_);
  ASSERT_FALSE(r.has_value());  // the copied createdAt is no text: the read names it
  EXPECT_EQ(r.error(), "Failed to deserialize manifest: invalid type: integer `7`, expected a string");
}

TEST_F(ManifestFile, MigrationFindsTheRecordedInputFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::optional<std::string> input_dir;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"keystrokes in input", {"input/keystrokes.json"}, "input"},
      {"clicks in cursor", {"cursor/mouseclicks.json", "input/keystrokes.json"}, "cursor"},
      {"numbered file", {"input/mouseclicks-1700000000.json"}, "input"},
      {"other names do not count", {"cursor/mousemoves.json", "cursor/keystrokes.txt", "cursor/mouseclicksX.json"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path project = make_temp_dir("input");
    for (const auto& f : c.files) write_file(project / f, "[]");
    EXPECT_EQ(find_input_dir_name(project), c.input_dir) << c.name;
    auto r = parse_manifest(R"({"version": 2, "createdAt": "c", "media": {"screenSegmentsDir": "s", "cursorDir": "c"}})",
                            project);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->manifest.media.input_dir, c.input_dir) << c.name;
    fs::remove_all(project);
  }
}

// ---- load_manifest ----

TEST_F(ManifestFile, LoadingACleanManifestWritesAndLogsNothing) {
  LogCapture log("project");
  const auto m = sample();
  ASSERT_TRUE(save_manifest(dir_, m, true).has_value());
  const auto before = fs::last_write_time(primary());
  auto loaded = load_manifest(dir_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, m);
  EXPECT_EQ(fs::last_write_time(primary()), before);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ManifestFile, LoadingAVersionTwoManifestMigratesAndSavesIt) {
  LogCapture log("project");
  const std::string old_text = R"({"version": 2, "createdAt": "2024-05-01T10:00:00+00:00"})";
  write_file(primary(), old_text);
  auto loaded = load_manifest(dir_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->version, 3u);
  EXPECT_EQ(loaded->modified_at, "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(read_file(primary()), json::to_pretty(*loaded));
  EXPECT_EQ(read_file(backup()), old_text);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info [Project] Migrated manifest to schema v3 at " +
                                                  primary().string()});
  // Loaded again, it is a clean version 3 file.
  ASSERT_TRUE(load_manifest(dir_).has_value());
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(ManifestFile, ABrokenPrimaryIsRestoredFromTheBackup) {
  const auto good = sample();
  write_file(backup(), json::to_pretty(good));
  const std::string broken = json::to_pretty(good).substr(0, 40);
  write_file(primary(), broken);
  LogCapture log("project");
  auto loaded = load_manifest(dir_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, good);
  EXPECT_EQ(read_file(primary()), json::to_pretty(good));
  EXPECT_EQ(read_file(backup()), json::to_pretty(good)) << "the backup is not replaced by the broken text";
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning [Project] Primary manifest invalid at " +
                                                  primary().string() + ". Recovered from backup " +
                                                  backup().string()});
}

TEST_F(ManifestFile, AVersionTwoBackupIsMigratedWhenRestored) {
  write_file(backup(), R"({"version": 2, "createdAt": "c"})");
  write_file(primary(), "{\"version\": 3, \"createdAt\": ");
  LogCapture log("project");
  auto loaded = load_manifest(dir_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->version, 3u);
  EXPECT_EQ(read_file(primary()), json::to_pretty(*loaded));
  EXPECT_EQ(read_file(backup()), R"({"version": 2, "createdAt": "c"})");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("warning [Project] Primary manifest invalid at "));
}

TEST_F(ManifestFile, LoadErrors) {
  const std::string truncated = "{\"version\": 3,";
  const std::string truncated_error = "Failed to parse manifest JSON: " + json::parse(truncated).error();
  ASSERT_TRUE(truncated_error.find(" at line 1 column ") != std::string::npos);
  struct Case {
    const char* name;
    std::optional<std::string> primary, backup;
    std::string error;
  };
  const Case cases[] = {
      {"no project.json", std::nullopt, std::nullopt,
       "Failed to read " + primary().string() + ": No such file or directory (os error 2)"},
      {"no project.json, a good backup", std::nullopt, json::to_pretty(sample()),
       "Failed to read " + primary().string() + ": No such file or directory (os error 2)"},
      {"not UTF-8", std::string("{\"version\": 3, \"x\": \"\xff\"}"), json::to_pretty(sample()),
       "Failed to read " + primary().string() + ": stream did not contain valid UTF-8"},
      {"truncated, no backup", truncated, std::nullopt,
       truncated_error + "; backup unavailable at " + backup().string() + ": No such file or directory (os error 2)"},
      {"truncated, broken backup", truncated, std::string("{\"version\": 1}"),
       truncated_error + "; backup parse failed: Unsupported manifest schema version 1 (migration path unavailable)"},
  };
  for (const auto& c : cases) {
    fs::remove(primary());
    fs::remove(backup());
    if (c.primary) write_file(primary(), *c.primary);
    if (c.backup) write_file(backup(), *c.backup);
    auto loaded = load_manifest(dir_);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error(), c.error) << c.name;
    EXPECT_EQ(fs::exists(primary()), c.primary.has_value()) << c.name << ": nothing written";
    if (c.primary) {
      EXPECT_EQ(read_file(primary()), *c.primary) << c.name;
    }
  }
  // A folder that is not there at all.
  auto loaded = load_manifest(dir_ / "missing");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), "Failed to read " + (dir_ / "missing" / "project.json").string() +
                                ": No such file or directory (os error 2)");
}

TEST_F(ManifestFile, ANewerSchemaIsNeverOverwrittenByTheOlderBackup) {
  const std::string newer = std::regex_replace(json::to_pretty(sample()), std::regex("\"version\": 3"),
                                               "\"version\": 4");
  const std::string older = json::to_pretty(sample(kMarch7th0805Utc - 3600));
  write_file(primary(), newer);
  write_file(backup(), older);
  auto loaded = load_manifest(dir_);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), "Unsupported manifest schema version 4 (max supported 3)");
  EXPECT_EQ(read_file(primary()), newer);
  EXPECT_EQ(read_file(backup()), older);
}

// ---- save_manifest ----

TEST_F(ManifestFile, TheFirstSaveWritesThePrettyTextWithoutBackup) {
  const auto m = sample();
  ASSERT_TRUE(save_manifest(dir_, m, true).has_value());
  const std::string text = read_file(primary());
  EXPECT_EQ(text, json::to_pretty(m));
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 3,\n  \"createdAt\": \"2025-03-07T08:05:30.250+00:00\","));
  EXPECT_EQ(text.back(), '}');
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_TRUE(temp_files().empty());
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st{};
  ASSERT_EQ(::stat(primary().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(ManifestFile, ASaveThatChangesTheFileBacksUpThePreviousText) {
  const auto first = sample();
  auto second = first;
  second.recording.duration_seconds = 99.0;
  ASSERT_TRUE(save_manifest(dir_, first, true).has_value());
  ASSERT_TRUE(save_manifest(dir_, second, true).has_value());
  EXPECT_EQ(read_file(primary()), json::to_pretty(second));
  EXPECT_EQ(read_file(backup()), json::to_pretty(first));
  // Without the flag the backup stays as it was.
  auto third = second;
  third.recording.fps = 30;
  ASSERT_TRUE(save_manifest(dir_, third, false).has_value());
  EXPECT_EQ(read_file(primary()), json::to_pretty(third));
  EXPECT_EQ(read_file(backup()), json::to_pretty(first));
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(ManifestFile, SavingTheSameTextWritesNothing) {
  const auto m = sample();
  ASSERT_TRUE(save_manifest(dir_, m, true).has_value());
  write_file(backup(), "marker");
  struct stat before{};
  ::stat(primary().c_str(), &before);
  ASSERT_TRUE(save_manifest(dir_, m, true).has_value());
  struct stat after{};
  ::stat(primary().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "no new file was renamed into place";
  EXPECT_EQ(read_file(backup()), "marker");
}

TEST_F(ManifestFile, AFailedBackupCopyOnlyLogs) {
  const auto m = sample();
  ASSERT_TRUE(save_manifest(dir_, m, true).has_value());
  fs::create_directories(backup() / "blocker");  // the backup path is a folder: the copy fails
  LogCapture log("project");
  auto changed = m;
  changed.recording.fps = 24;
  ASSERT_TRUE(save_manifest(dir_, changed, true).has_value());
  EXPECT_EQ(read_file(primary()), json::to_pretty(changed));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning [Project] Failed to create manifest backup " +
                                                  backup().string() + ": Is a directory (os error 21)"});
}

TEST_F(ManifestFile, SaveErrorsLeaveTheFileAndNoTemporaryFile) {
  // A folder that does not exist.
  auto r = save_manifest(dir_ / "missing", sample(), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::regex_match(r.error(), std::regex("Failed to create temp manifest " + (dir_ / "missing").string() +
                                                     "/\\.project\\.json\\.tmp-[0-9a-f-]{36}: No such file or "
                                                     "directory \\(os error 2\\)")))
      << r.error();

  // project.json is a folder: the rename fails; the error names both paths.
  fs::create_directories(primary() / "inside");
  r = save_manifest(dir_, sample(), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::regex_match(r.error(), std::regex("Failed to move temp manifest " + dir_.string() +
                                                     "/\\.project\\.json\\.tmp-[0-9a-f-]{36} to " + primary().string() +
                                                     ": Is a directory \\(os error 21\\)")))
      << r.error();
  EXPECT_TRUE(temp_files().empty());
  EXPECT_TRUE(fs::is_directory(primary() / "inside"));
}

// Runs `body` in a child process and answers what it wrote to the pipe.
std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(ManifestFile, AFailedWriteOfTheTemporaryFileLeavesTheOldFile) {
  const auto old = sample();
  ASSERT_TRUE(save_manifest(dir_, old, true).has_value());
  auto big = old;
  for (int i = 0; i < 400; ++i) big.editing.segments.push_back({.id = "seg-" + std::to_string(i), .end = 1.0 * i});
  ASSERT_GT(json::to_pretty(big).size(), 16384u);
  ASSERT_LT(json::to_pretty(old).size(), 16384u);

  // The child may write files of at most 16 KiB: the backup fits, the new text does not.
  const std::string answer = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim{16384, 16384};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = save_manifest(dir_, big, true);
    return r ? std::string("ok") : r.error();
  });
  EXPECT_TRUE(std::regex_match(answer, std::regex("Failed to write temp manifest " + dir_.string() +
                                                  "/\\.project\\.json\\.tmp-[0-9a-f-]{36}: File too large "
                                                  "\\(os error 27\\)")))
      << answer;
  EXPECT_EQ(read_file(primary()), json::to_pretty(old));
  EXPECT_TRUE(temp_files().empty());
}

// A child saves two manifests in turn as fast as it can and is killed at a random moment; whatever
// the moment, project.json holds one of the two whole texts.
TEST_F(ManifestFile, AKilledSaveLeavesTheOldOrTheNewTextNeverABrokenOne) {
  const fs::path helper = QUORVAN_SAVE_LOOP;
  ASSERT_TRUE(fs::exists(helper)) << helper;
  // The helper writes these two manifests (see save_loop.cpp).
  std::set<std::string> allowed;
  for (int which = 0; which < 2; ++which) {
    auto m = models::ProjectManifest::create(fixed_clock(instant(kMarch7th0805Utc)));
    for (int i = 0; i < 2000; ++i) m.editing.segments.push_back({.id = fmt::format("{}-{}", which, i), .end = 1.0 * i});
    allowed.insert(json::to_pretty(m));
  }
  std::mt19937 rng(12345);
  for (int round = 0; round < 25; ++round) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(helper.c_str(), helper.c_str(), dir_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until the helper has saved at least once (10 s at most: a busy machine may be slow to
    // start it), then a little more.
    for (int i = 0; i < 10000 && !fs::exists(primary()); ++i) ::usleep(1000);
    ::usleep(std::uniform_int_distribution<int>(0, 20000)(rng));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the helper ended by itself: " << status;
    const std::string text = read_file(primary());
    ASSERT_TRUE(allowed.count(text)) << "round " << round << ": project.json holds " << text.size() << " bytes";
    auto loaded = load_manifest(dir_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
  }
}

}  // namespace
