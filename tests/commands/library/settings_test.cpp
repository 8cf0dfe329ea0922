// settings.json, the projects directory and the four settings commands.
#include "commands/settings.hpp"
#include "commands/shared.hpp"

#include <sys/stat.h>

#include "support/library_fixture.hpp"
#include "base/json/record.hpp"

namespace {

using namespace quorvan::testing;
using namespace quorvan::commands::settings;
using namespace quorvan::commands::shared;

class Settings : public TempHomeTest {
 protected:
  fs::path settings_file() const { return home_ / ".config" / "quorvan" / "settings.json"; }
  std::string default_dir() const { return (home_ / "Videos" / "Quorvan").string(); }
};

TEST_F(Settings, PathsFollowTheUserFolders) {
  EXPECT_EQ(settings_path(), settings_file());
  EXPECT_EQ(default_settings().recordings_dir, default_dir());

  env_.set("XDG_CONFIG_HOME", (root_ / "cfg").string());
  EXPECT_EQ(settings_path(), root_ / "cfg" / "quorvan" / "settings.json");

  env_.unset("XDG_CONFIG_HOME");
  env_.unset("HOME");
  EXPECT_EQ(settings_path(), tmp_ / "quorvan" / "settings.json");
  EXPECT_EQ(default_settings().recordings_dir, (tmp_ / "quorvan_projects").string());

  env_.set("HOME", "");
  EXPECT_EQ(default_settings().recordings_dir, "Videos/Quorvan");
  EXPECT_EQ(settings_path(), fs::path(".config/quorvan/settings.json"));
}

TEST_F(Settings, WithoutAFileTheDefaultsAreAnsweredAndNothingIsCreated) {
  LogCapture log("settings");
  auto s = get_settings();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->recordings_dir, default_dir());
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Settings, BrokenFilesFallBackToTheDefaultsWithAWarning) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty object", "{}"},
      {"number as recordingsDir", R"({"recordingsDir": 5})"},
      {"not JSON", "recordingsDir = /x"},
      {"given twice", R"({"recordingsDir": "/a", "recordingsDir": "/b"})"},
      {"trailing characters", R"({"recordingsDir": "/a"} x)"},
      {"not UTF-8", "{\"recordingsDir\": \"/a\xff\"}"},
      {"empty file", ""},
  };
  for (const auto& [name, text] : cases) {
    LogCapture log("settings");
    write_file(settings_file(), text);
    EXPECT_EQ(load_settings().recordings_dir, default_dir()) << name;
    EXPECT_EQ(read_file(settings_file()), text) << name << ": the file is left alone";
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_TRUE(lines[0].starts_with("warning [Settings] ")) << lines[0];
  }
}

TEST_F(Settings, AValidFileIsRead) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"recordingsDir": "/data/rec"})", "/data/rec"},
      {" \n{\"other\": [1, 2], \"recordingsDir\": \"/x\\u00e9\\\"y\"}\n ", "/x\xc3\xa9\"y"},
  };
  for (const auto& [text, dir] : cases) {
    write_file(settings_file(), text);
    EXPECT_EQ(load_settings().recordings_dir, dir) << text;
  }
}

TEST_F(Settings, GetSettingsRefusesAPathThatIsNotUtf8) {
  env_.set("HOME", (home_ / "bad\xff").string());
  auto s = get_settings();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "path contains invalid UTF-8 characters");
}

TEST_F(Settings, SetRecordingsDirCreatesTheFolderAndWritesThePrettyFile) {
  // Keys an old file held are not kept.
  write_file(settings_file(), R"({"recordingsDir": "/old", "theme": "dark"})");
  const std::string dir = (root_ / "a" / "b" / "c").string();
  auto s = set_recordings_dir(dir);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->recordings_dir, dir);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(read_file(settings_file()), "{\n  \"recordingsDir\": " + quorvan::json::quote(dir) + "\n}");
  EXPECT_EQ(load_settings().recordings_dir, dir);
  EXPECT_EQ(get_projects_dir(), fs::path(dir));
  // Nothing but settings.json is left in its folder: the temporary file was renamed over it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(settings_file().parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

TEST_F(Settings, SetRecordingsDirKeepsThePathAsReceived) {
  fs::create_directories(root_ / "p");
  const std::string odd = (root_ / "p" / ".." / "p" / "").string();
  auto s = set_recordings_dir(odd);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->recordings_dir, odd);
  EXPECT_EQ(load_settings().recordings_dir, odd);
}

TEST_F(Settings, SetRecordingsDirErrors) {
  write_file(settings_file(), R"({"recordingsDir": "/kept"})");
  write_file(root_ / "plain-file", "x");
  fs::create_directories(root_ / "real");
  fs::create_symlink(root_ / "plain-file", root_ / "link-to-file");

  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "Recordings directory cannot be empty"},
      {"a regular file", (root_ / "plain-file").string(),
       "Cannot use " + (root_ / "plain-file").string() + ": File exists (os error 17)"},
      {"below a regular file", (root_ / "plain-file" / "sub").string(),
       "Cannot use " + (root_ / "plain-file" / "sub").string() + ": Not a directory (os error 20)"},
      {"a link to a file", (root_ / "link-to-file").string(),
       "Cannot use " + (root_ / "link-to-file").string() + ": File exists (os error 17)"},
      // Relative paths would name folders in the process's working folder ("-y" made ./-y there).
      {"a name like an option", "-y", "Recordings directory must be an absolute path: -y"},
      {"a relative folder", "rec/takes", "Recordings directory must be an absolute path: rec/takes"},
      {"a way up", "../rec", "Recordings directory must be an absolute path: ../rec"},
  };
  // Run from a folder of the test's own, so that a relative path that slipped through shows there.
  const fs::path cwd = fs::current_path();
  fs::create_directories(root_ / "cwd");
  fs::current_path(root_ / "cwd");
  for (const auto& c : cases) {
    auto s = set_recordings_dir(c.path);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error(), c.error) << c.name;
    EXPECT_EQ(read_file(settings_file()), R"({"recordingsDir": "/kept"})") << c.name;
  }
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(root_ / "cwd")) made.push_back(e.path().filename());
  fs::current_path(cwd);
  EXPECT_EQ(made, std::vector<std::string>{}) << "a relative path created a folder";
}

TEST_F(Settings, SetRecordingsDirReportsAnUnwritableSettingsFolder) {
  // The configuration folder is a file: the settings folder cannot be made.
  env_.set("XDG_CONFIG_HOME", (root_ / "cfg-file").string());
  write_file(root_ / "cfg-file", "");
  auto s = set_recordings_dir((root_ / "rec").string());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "Failed to create settings dir " + (root_ / "cfg-file" / "quorvan").string() +
                           ": Not a directory (os error 20)");
  // The recordings folder made before the failure stays.
  EXPECT_TRUE(fs::is_directory(root_ / "rec"));

  // settings.json is a directory: the rename over it fails and no temporary file is left.
  env_.set("XDG_CONFIG_HOME", (root_ / "cfg").string());
  fs::create_directories(root_ / "cfg" / "quorvan" / "settings.json" / "inside");
  s = set_recordings_dir((root_ / "rec").string());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "Failed to write " + (root_ / "cfg" / "quorvan" / "settings.json").string() +
                           ": Is a directory (os error 21)");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ / "cfg" / "quorvan")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

TEST_F(Settings, GetProjectsDirCreatesAMissingFolderAndLeavesAnythingThatExists) {
  const fs::path dir = get_projects_dir();
  EXPECT_EQ(dir, fs::path(default_dir()));
  EXPECT_TRUE(fs::is_directory(dir));

  // Whatever kind of entry is there is answered as it is.
  write_file(root_ / "not-a-dir", "x");
  write_file(settings_file(), "{\"recordingsDir\": " + quorvan::json::quote((root_ / "not-a-dir").string()) + "}");
  EXPECT_EQ(get_projects_dir(), root_ / "not-a-dir");
  EXPECT_TRUE(fs::is_regular_file(root_ / "not-a-dir"));

  // A folder that cannot be made is answered anyway.
  write_file(settings_file(),
             "{\"recordingsDir\": " + quorvan::json::quote((root_ / "not-a-dir" / "sub").string()) + "}");
  EXPECT_EQ(get_projects_dir(), root_ / "not-a-dir" / "sub");
}

TEST_F(Settings, DiskSpaceOfTheProjectsVolume) {
  auto space = get_projects_disk_space();
  ASSERT_TRUE(space.has_value()) << space.error();
  EXPECT_GT(space->total_bytes, 0u);
  EXPECT_LE(space->available_bytes, space->total_bytes);
  EXPECT_EQ(quorvan::json::to_compact(DiskSpaceInfo{5, 7}), R"({"availableBytes":5,"totalBytes":7})");

  write_file(root_ / "file", "x");
  write_file(settings_file(), "{\"recordingsDir\": " + quorvan::json::quote((root_ / "file" / "sub").string()) + "}");
  space = get_projects_disk_space();
  ASSERT_FALSE(space.has_value());
  EXPECT_EQ(space.error(), "Failed to query disk space (statvfs)");

  const std::string with_nul = (root_ / "a").string();
  write_file(settings_file(), "{\"recordingsDir\": \"" + with_nul + "\\u0000b\"}");
  space = get_projects_disk_space();
  ASSERT_FALSE(space.has_value());
  EXPECT_EQ(space.error(),
            "Invalid projects path: nul byte found in provided data at position: " + std::to_string(with_nul.size()));
  EXPECT_FALSE(fs::exists(root_ / "a")) << "nothing is made from the part before the NUL byte";
}

TEST(ResolveProjectPath, JoinsByThePathRules) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/p/Rec 1", "media/screen/preview.mp4", "/p/Rec 1/media/screen/preview.mp4"},
      {"/p/Rec 1/", "media/x", "/p/Rec 1/media/x"},
      {"/p/Rec 1", "/abs/file.mp4", "/abs/file.mp4"},
      {"", "media/x", "media/x"},
      {"/p/Rec 1", "", "/p/Rec 1/"},
      {"/p/Rec 1/", "", "/p/Rec 1/"},
      {"rel", "x/../y", "rel/x/../y"},
      {"/p/bad\xff", "a", "/p/bad\xef\xbf\xbd/a"},
  };
  for (const auto& [project, relative, expected] : cases) {
    auto r = resolve_project_path(project, relative);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, expected) << project << " + " << relative;
  }
}

TEST(TextHelpers, LossyUtf8ReplacesEachInvalidSequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},                        // a truncated sequence is one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate is not UTF-8
      {"\xf0\x9f\x8e\xac", "\xf0\x9f\x8e\xac"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(lossy_utf8(in), out);
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
  EXPECT_EQ(os_error(2), "No such file or directory (os error 2)");
}

TEST(TextHelpers, RandomUuidsAreVersionFour) {
  const std::string a = random_uuid_v4(), b = random_uuid_v4();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i])) && !std::isupper(static_cast<unsigned char>(a[i])));
    }
  }
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

}  // namespace
