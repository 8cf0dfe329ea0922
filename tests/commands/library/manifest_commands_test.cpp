// The manifest commands: load_project_manifest and the two updates under MANIFEST_LOCK.
#include "commands/project.hpp"

#include <atomic>
#include <thread>

#include "platform/system/page_access.hpp"
#include "support/library_fixture.hpp"
#include "base/json/record.hpp"

namespace {

using namespace quorvan::testing;
using namespace quorvan::commands::project;
namespace models = quorvan::models;
namespace json = quorvan::json;

class ManifestCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("commands");
    original_ = models::ProjectManifest::create(fixed_clock(instant(kMarch7th0805Utc)));
    original_.editing.playhead_position = 4.0;
    ASSERT_TRUE(save_manifest(dir_, original_, true).has_value());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  models::ProjectManifest on_disk() const {
    auto m = load_manifest(dir_);
    EXPECT_TRUE(m.has_value()) << m.error();
    return m.value_or(models::ProjectManifest{});
  }
  std::string path() const { return dir_.string(); }

  fs::path dir_;
  models::ProjectManifest original_;
};

TEST_F(ManifestCommands, LoadAnswersTheManifest) {
  auto m = load_project_manifest(path());
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(*m, original_);
}

TEST_F(ManifestCommands, LoadMigratesAVersionTwoProject) {
  write_file(dir_ / "project.json", R"({"version": 2, "createdAt": "c"})");
  auto m = load_project_manifest(path());
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->version, 3u);
  EXPECT_TRUE(read_file(dir_ / "project.json").starts_with("{\n  \"version\": 3,"));
}

TEST_F(ManifestCommands, UpdateManifestStoresOnlyRecordingAndMedia) {
  const std::string before = read_file(dir_ / "project.json");
  models::ProjectManifest arg;
  arg.version = 7;
  arg.created_at = "1999-01-01T00:00:00+00:00";
  arg.modified_at = "1999-01-01T00:00:00+00:00";
  arg.app_version = "9.9.9";
  arg.merging = true;
  arg.recording.duration_seconds = 61.25;
  arg.recording.track_first_timestamps.mic = 123;
  arg.media.screen_preview = "media/screen/preview.mp4";
  arg.media.mic_preview = "media/mic/preview.m4a";
  arg.editing.zoom_enabled = false;

  const auto stamp = instant(kMarch7th0805Utc + 60, 500'000'000);
  ASSERT_TRUE(update_project_manifest(path(), arg, fixed_clock(stamp)).has_value());

  auto expected = original_;
  expected.recording = arg.recording;
  expected.media = arg.media;
  expected.modified_at = "2025-03-07T08:06:30.500+00:00";
  EXPECT_EQ(on_disk(), expected);
  EXPECT_EQ(read_file(dir_ / "project.json.bak"), before);
}

TEST_F(ManifestCommands, UpdateEditingStateAlwaysRewritesTheFile) {
  const auto stamp1 = instant(kMarch7th0805Utc + 1);
  ASSERT_TRUE(update_project_editing_state(path(), original_.editing, fixed_clock(stamp1)).has_value());
  const std::string after_first = read_file(dir_ / "project.json");
  EXPECT_EQ(on_disk().modified_at, "2025-03-07T08:05:31+00:00");
  EXPECT_EQ(on_disk().editing, original_.editing);

  auto doc = original_.editing;
  doc.segments.push_back({.id = "a", .start = 0.0, .end = 2.0});
  const auto stamp2 = instant(kMarch7th0805Utc + 2, 1000);
  ASSERT_TRUE(update_project_editing_state(path(), doc, fixed_clock(stamp2)).has_value());
  EXPECT_EQ(on_disk().editing, doc);
  EXPECT_EQ(on_disk().modified_at, "2025-03-07T08:05:32.000001+00:00");
  EXPECT_EQ(on_disk().created_at, original_.created_at);
  EXPECT_EQ(read_file(dir_ / "project.json.bak"), after_first);
}

TEST_F(ManifestCommands, UpdatesApplyToAManifestRestoredFromTheBackup) {
  write_file(dir_ / "project.json.bak", json::to_pretty(original_));
  write_file(dir_ / "project.json", "{ broken");
  models::ProjectManifest arg = original_;
  arg.recording.fps = 25;
  ASSERT_TRUE(update_project_manifest(path(), arg).has_value());
  EXPECT_EQ(on_disk().recording.fps, 25u);
}

TEST_F(ManifestCommands, UpdatesOfAFolderWithoutProjectFail) {
  const fs::path empty = dir_ / "empty";
  fs::create_directories(empty);
  const std::string error = "Failed to read " + (empty / "project.json").string() + ": No such file or directory (os error 2)";
  auto a = update_project_manifest(empty.string(), original_);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), error);
  auto b = update_project_editing_state(empty.string(), original_.editing);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), error);
  auto c = load_project_manifest(empty.string());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), error);
  EXPECT_TRUE(entries(empty).empty());
}

// A project folder can come from someone else: its media paths are relative and stay inside it, also
// through links. A crafted one is refused, when the project is loaded and when the page stores it.
TEST_F(ManifestCommands, MediaPathsThatLeaveTheProjectAreRefused) {
  const fs::path outside = make_temp_dir("outside");
  write_file(outside / "secret.mp4", "not a take");
  fs::create_directories(dir_ / "media" / "screen");
  fs::create_symlink(outside, dir_ / "media" / "out");                       // a folder link leading out
  fs::create_symlink(outside / "secret.mp4", dir_ / "media" / "leak.mp4");   // a file link leading out
  fs::create_symlink("../../project.json", dir_ / "media" / "screen" / "up.mp4");  // a link that stays
  struct Case {
    const char* name;
    const char* key;
    std::string value;
    bool allowed;
  };
  const Case cases[] = {
      {"a plain relative path", "screenPreview", "media/screen/preview.mp4", true},
      {"a link that stays inside", "screenPreview", "media/screen/up.mp4", true},
      {"an absolute path", "screenPreview", "/etc/passwd", false},
      {"an absolute path into the project", "screenPreview", (dir_ / "media/screen/preview.mp4").string(), false},
      {"a way up", "webcamPreview", "../outside.mp4", false},
      {"a way up and back", "micPreview", "media/../../" + dir_.filename().string() + "/media/mic.m4a", false},
      {"a file link out", "screenPreview", "media/leak.mp4", false},
      {"a folder link out", "screenSegmentsDir", "media/out", false},
      {"a path through a folder link out", "inputDir", "media/out/input", false},
      {"the folder itself", "cursorDir", ".", false},
      {"an empty path", "micSegmentsDir", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto crafted = original_;
    json::Value doc = json::parse(json::to_pretty(crafted)).value();
    doc.as_object()["media"].as_object()[c.key] = json::Value(c.value);
    const std::string text = json::write_compact(doc);
    write_file(dir_ / "project.json", text);
    std::filesystem::remove(dir_ / "project.json.bak");
    const std::string refusal = std::string("Media path `") + c.key + "` of " + (dir_ / "project.json").string() +
                                " leaves the project folder: " + c.value;
    auto loaded = load_project_manifest(path());
    EXPECT_EQ(loaded.has_value(), c.allowed) << (loaded ? "" : loaded.error());
    if (!c.allowed && !loaded) {
      EXPECT_EQ(loaded.error(), refusal);
      // Refused, not repaired: the file is left as it was.
      EXPECT_EQ(read_file(dir_ / "project.json"), text);
    }
    // The page stores media paths with an update: the same rule.
    write_file(dir_ / "project.json", json::to_pretty(original_));
    auto arg = original_;
    auto parsed = json::from_text<models::ProjectManifest>(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    arg.media = parsed->media;
    auto stored = update_project_manifest(path(), arg);
    EXPECT_EQ(stored.has_value(), c.allowed) << (stored ? "" : stored.error());
    if (!c.allowed && !stored) {
      EXPECT_EQ(stored.error(), refusal);
      EXPECT_EQ(on_disk(), original_);
    }
  }
  std::error_code ec;
  fs::remove_all(outside, ec);
}

// The edit names its background picture by a path; the export reads that file into the video the page
// fetches. Only a picture of the project, a wallpaper or a file the user picked is stored; anything
// else is refused and the stored edit stays as it was.
TEST_F(ManifestCommands, BackgroundPicturesComeFromTheProjectTheWallpapersOrAPick) {
  const fs::path outside = make_temp_dir("outside");
  const fs::path wallpapers = make_temp_dir("wallpapers");
  for (const fs::path& f :
       {outside / "red.png", outside / "picked.png", wallpapers / "dusk.jpg", dir_ / "backgrounds/mine.png"})
    write_file(f, "picture");
  fs::create_symlink(outside / "red.png", dir_ / "backgrounds/link.png");
  fs::create_hard_link(outside / "red.png", dir_ / "backgrounds/hard.png");
  set_picture_folders([&] { return std::vector<fs::path>{wallpapers}; });
  quorvan::platform::system::page_access().grant_picked((outside / "picked.png").string(), false);
  const std::string outside_rule =
      " is not allowed: it lies outside the project, the wallpapers and the pictures picked in a dialog";
  struct Case {
    const char* name;
    models::BackgroundType type;
    std::string value;
    std::string refusal;  // empty: stored
  };
  using T = models::BackgroundType;
  const Case cases[] = {
      {"a picture of the project", T::Image, "backgrounds/mine.png", ""},
      {"the default background", T::Wallpaper, "backgrounds/default.jpg", ""},
      {"one not made yet in the project", T::Image, "backgrounds/later.png", ""},
      {"the project's picture by its absolute path", T::Image, (dir_ / "backgrounds/mine.png").string(), ""},
      {"a wallpaper", T::Wallpaper, (wallpapers / "dusk.jpg").string(), ""},
      {"a picked picture", T::Image, (outside / "picked.png").string(), ""},
      {"a colour whatever its text", T::Color, "/etc/passwd", ""},
      {"an image without a value", T::Image, "", ""},
      {"an absolute path outside", T::Image, (outside / "red.png").string(), "{}" + outside_rule},
      {"a way up and out", T::Image, "../" + outside.filename().string() + "/red.png", "{}" + outside_rule},
      {"a link leading out", T::Wallpaper, "backgrounds/link.png", "{}" + outside_rule},
      {"the project folder itself", T::Image, ".", "{}" + outside_rule},
      {"a second name of a picture outside", T::Image, "backgrounds/hard.png",
       "{} is not allowed: it is a file with more than one hard link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stored = on_disk();
    auto doc = original_.editing;
    doc.video_style.background_type = c.type;
    doc.video_style.background_value = c.value;
    auto r = update_project_editing_state(path(), doc);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(on_disk().editing.video_style.background_value, c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      std::string expected = c.refusal;
      expected.replace(0, 2, "The background picture " + c.value);
      EXPECT_EQ(r.error(), expected);
      EXPECT_EQ(on_disk(), stored);
    }
  }
  set_picture_folders({});
  std::error_code ec;
  fs::remove_all(outside, ec);
  fs::remove_all(wallpapers, ec);
}

TEST_F(ManifestCommands, AnUpdateWaitsForTheLock) {
  std::unique_lock held(manifest_lock());
  std::atomic<bool> done{false};
  auto doc = original_.editing;
  doc.zoom_generated = true;
  std::thread t([&] {
    (void)update_project_editing_state(path(), doc);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load()) << "the update ran while another held MANIFEST_LOCK";
  EXPECT_FALSE(on_disk().editing.zoom_generated);
  held.unlock();
  t.join();
  EXPECT_TRUE(on_disk().editing.zoom_generated);
}

// Each update reads the file after the other's save: neither undoes the other's change.
TEST_F(ManifestCommands, ConcurrentUpdatesLoseNothing) {
  constexpr int kRounds = 60;
  std::thread recording([&] {
    for (int i = 1; i <= kRounds; ++i) {
      auto m = original_;
      m.recording.duration_seconds = i;
      ASSERT_TRUE(update_project_manifest(path(), m).has_value());
    }
  });
  std::thread editing([&] {
    for (int i = 1; i <= kRounds; ++i) {
      auto doc = original_.editing;
      doc.playhead_position = 100.0 + i;
      ASSERT_TRUE(update_project_editing_state(path(), doc).has_value());
    }
  });
  recording.join();
  editing.join();
  const auto m = on_disk();
  EXPECT_EQ(m.recording.duration_seconds, kRounds);
  EXPECT_EQ(m.editing.playhead_position, 100.0 + kRounds);
}

}  // namespace
