// Resource lookup and the file commands, the clipboard copy, the legal documents, and the readers of
// recorded input files.
#include "commands/files.hpp"

#include <unistd.h>

#include "support/media_fixture.hpp"
#include "display/x_server.hpp"

namespace {

using namespace quorvan::testing;
namespace files = quorvan::commands::files;
namespace models = quorvan::models;
namespace json = quorvan::json;
namespace sys = quorvan::platform::system;

class Resources : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("res");
    bundle_ = root_ / "share" / "quorvan";
    dev_ = root_ / "dev";
    fs::create_directories(bundle_);
    fs::create_directories(dev_);
  }
  void TearDown() override { fs::remove_all(root_); }
  files::ResourceRoots roots() const { return {bundle_, dev_}; }
  fs::path root_, bundle_, dev_;
};

TEST_F(Resources, WallpapersAreListedByNameWithoutRegardToCase) {
  for (const char* n : {"B.png", "a.JPG", "c.txt", "d.webp", ".png", "e.jpeg", "noext"}) spit(bundle_ / "wallpapers" / n, "x");
  auto list = files::list_wallpapers(roots());
  ASSERT_TRUE(list.has_value()) << list.error();
  std::vector<std::string> names;
  for (const auto& w : *list) names.push_back(w.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.JPG", "B.png", "d.webp", "e.jpeg"}));
  EXPECT_EQ((*list)[0].path, (bundle_ / "wallpapers" / "a.JPG").string());
  EXPECT_EQ(json::to_compact((*list)[0]),
            "{\"name\":\"a.JPG\",\"path\":" + json::quote((bundle_ / "wallpapers" / "a.JPG").string()) + "}");

  fs::remove_all(bundle_ / "wallpapers");
  auto none = files::list_wallpapers(roots());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "Wallpapers directory not found");
}

TEST_F(Resources, ApplyingAWallpaperCopiesItIntoTheProject) {
  spit(dev_ / "wallpapers" / "sky.jpg", "sky");
  const fs::path project = root_ / "project";
  for (const char* bad : {"sub/x.jpg", "../x.jpg", "a..b.jpg"}) {
    auto r = files::apply_project_wallpaper(roots(), project.string(), bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "Invalid wallpaper name") << bad;
  }
  auto missing = files::apply_project_wallpaper(roots(), project.string(), "none.jpg");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Wallpaper not found: none.jpg");
  EXPECT_FALSE(fs::exists(project));

  // Applying it again replaces the copy.
  for (const std::string content : {"sky", "sky, again"}) {
    spit(dev_ / "wallpapers" / "sky.jpg", content);
    auto r = files::apply_project_wallpaper(roots(), project.string(), "sky.jpg");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "backgrounds/sky.jpg");
    EXPECT_EQ(slurp(project / "backgrounds" / "sky.jpg"), content);
  }
}

TEST_F(Resources, DeviceFramesReadEitherFormAndJoinTheirPictures) {
  spit(dev_ / "devices" / "devices.json", R"([
    {"id": "phone", "name": "Phone", "image": "phone/frame.png", "screenMask": "/abs/mask.png",
     "frameWidth": 1200, "frameHeight": 2400, "screen": {"x": 0.05, "y": 0.04, "width": 0.9, "height": 0.92},
     "screenRadius": 40, "extra": [1, 2]},
    ["tab", "Tablet", "t.png", "tm.png", 100, 80, [0, 0, 1, 1], 0.5]
  ])");
  auto frames = files::load_device_frames(roots());
  ASSERT_TRUE(frames.has_value()) << frames.error();
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].image, (dev_ / "devices" / "phone/frame.png").string());
  EXPECT_EQ((*frames)[0].screen_mask, "/abs/mask.png");
  EXPECT_EQ((*frames)[0].screen.height, 0.92);
  EXPECT_EQ((*frames)[1].name, "Tablet");
  EXPECT_EQ((*frames)[1].screen.width, 1.0);
  EXPECT_EQ(json::to_compact((*frames)[1]),
            "{\"id\":\"tab\",\"name\":\"Tablet\",\"image\":" + json::quote((dev_ / "devices" / "t.png").string()) +
                ",\"screenMask\":" + json::quote((dev_ / "devices" / "tm.png").string()) +
                ",\"frameWidth\":100,\"frameHeight\":80,\"screen\":{\"x\":0.0,\"y\":0.0,\"width\":1.0,\"height\":1.0},"
                "\"screenRadius\":0.5}");

  const struct {
    std::string text;
    std::string error_start;
  } broken[] = {
      {R"([{"id":"a","name":"A","image":"i","frameWidth":1,"frameHeight":1,"screen":[0,0,1,1],"screenRadius":0}])",
       "Failed to parse devices.json: missing field `screenMask` at line 1 column"},
      {R"([["a","A","i","m",1,1,[0,0,1,1]]])",
       "Failed to parse devices.json: invalid length 7, expected struct DeviceFrame with 8 elements"},
      {R"([{"id":"a","id":"b"}])", "Failed to parse devices.json: duplicate field `id`"},
      {R"([["a","A","i","m",-1,1,[0,0,1,1],0]])", "Failed to parse devices.json: invalid value: integer `-1`"},
      {R"({"id": "a"})", "Failed to parse devices.json: invalid type: map, expected a sequence"},
      {"[] x", "Failed to parse devices.json: trailing characters"},
  };
  for (const auto& b : broken) {
    spit(dev_ / "devices" / "devices.json", b.text);
    auto r = files::load_device_frames(roots());
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_TRUE(r.error().starts_with(b.error_start)) << r.error();
  }
  fs::remove(dev_ / "devices" / "devices.json");
  auto missing = files::load_device_frames(roots());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Failed to read devices.json: No such file or directory (os error 2)");
}

TEST_F(Resources, TheBundleComesBeforeTheDevelopmentRoot) {
  spit(dev_ / "cursors" / "arrow.png", "d");
  spit(dev_ / "legal" / "EULA.md", "dev eula");
  LogCapture log("quorvan::commands::files");
  EXPECT_EQ(files::get_cursors_dir(roots()).value_or(""), (dev_ / "cursors").string());
  EXPECT_TRUE(log.has("debug [Cursors] Bundled path not found: " + json::quote((bundle_ / "cursors").string())));
  EXPECT_TRUE(log.has("info [Cursors] Found dev cursors at: " + json::quote((dev_ / "cursors").string())));
  spit(bundle_ / "cursors" / "arrow.png", "b");
  EXPECT_EQ(files::get_cursors_dir(roots()).value_or(""), (bundle_ / "cursors").string());
  EXPECT_EQ(files::get_eula_path(roots()).value_or(""), (dev_ / "legal" / "EULA.md").string());
  spit(bundle_ / "legal" / "EULA.md", "eula");
  EXPECT_EQ(files::get_eula_path(roots()).value_or(""), (bundle_ / "legal" / "EULA.md").string());

  auto no_license = files::get_license_path(roots());
  ASSERT_FALSE(no_license.has_value());
  EXPECT_EQ(no_license.error(), "Bundled legal document not found: legal/LICENSE.txt");
  fs::remove_all(bundle_ / "cursors");
  fs::remove_all(dev_ / "cursors");
  auto no_cursors = files::get_cursors_dir(roots());
  ASSERT_FALSE(no_cursors.has_value());
  EXPECT_EQ(no_cursors.error(), "Cursors directory not found");
  EXPECT_FALSE(files::rnnoise_model_path(roots()).has_value());
  spit(dev_ / "rnnoise" / "sh.rnnn", "model");
  EXPECT_EQ(files::rnnoise_model_path(roots()), dev_ / "rnnoise" / "sh.rnnn");
}

// What the program ships: found from the build tree through the development root.
TEST(ShippedResources, AreCompleteAndFoundFromTheBuildTree) {
  const quorvan::core::AppHandle app{};
  const auto roots = files::resource_roots(app);
  EXPECT_EQ(roots.dev_root, fs::path(QUORVAN_SOURCE_DIR) / "resources");
  EXPECT_FALSE(roots.resource_dir.has_value());

  auto wallpapers = files::list_wallpapers(roots);
  ASSERT_TRUE(wallpapers.has_value()) << wallpapers.error();
  EXPECT_GE(wallpapers->size(), 3u);

  auto frames = files::load_device_frames(app);
  ASSERT_TRUE(frames.has_value()) << frames.error();
  ASSERT_FALSE(frames->empty());
  for (const auto& f : *frames) {
    EXPECT_TRUE(fs::is_regular_file(f.image)) << f.image;
    EXPECT_TRUE(fs::is_regular_file(f.screen_mask)) << f.screen_mask;
    // The frame picture's size is what devices.json says (PNG header: width and height at bytes 16..23).
    const std::string png = slurp(f.image);
    ASSERT_GE(png.size(), 24u);
    const auto be32 = [&](std::size_t at) {
      return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
             (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    EXPECT_EQ(be32(16), f.frame_width);
    EXPECT_EQ(be32(20), f.frame_height);
    EXPECT_GT(f.screen.width, 0);
    EXPECT_LE(f.screen.x + f.screen.width, 1.0);
  }

  auto cursors = files::get_cursors_dir(app);
  ASSERT_TRUE(cursors.has_value()) << cursors.error();
  for (const auto name : models::kCursorTypeNames) {
    EXPECT_TRUE(fs::is_regular_file(fs::path(*cursors) / (std::string(name) + ".png"))) << name;
  }
  // The catalogue that a cursors.json writer takes hot spots and sizes from: one entry per kind.
  auto catalogue = json::parse(slurp(fs::path(*cursors) / "catalog.json"));
  ASSERT_TRUE(catalogue.has_value() && catalogue->is_array());
  EXPECT_EQ(catalogue->as_array().size(), models::kCursorTypeCount);

  EXPECT_TRUE(files::get_eula_path(roots).has_value());
  EXPECT_TRUE(files::get_license_path(roots).has_value());
  EXPECT_FALSE(files::rnnoise_model_path(app).has_value()) << "no noise model is shipped";
}

TEST_F(Resources, LegalDocumentsOpenThroughTheOpener) {
  spit(dev_ / "legal" / "EULA.md", "eula");
  std::vector<std::string> opened;
  const sys::Opener recording = [&](const std::string& t) -> quorvan::Result<void> {
    opened.push_back(t);
    return {};
  };
  ASSERT_TRUE(files::open_eula(roots(), recording).has_value());
  EXPECT_EQ(opened, std::vector<std::string>{(dev_ / "legal" / "EULA.md").string()});

  const sys::Opener broken = [](const std::string&) -> quorvan::Result<void> {
    return quorvan::fail("No such file or directory (os error 2)");
  };
  auto failed = files::open_eula(roots(), broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Failed to open EULA: No such file or directory (os error 2)");

  quorvan::core::AppHandle app{};
  app.resource_dir = bundle_;
  LogCapture log("quorvan");
  EXPECT_TRUE(files::handle_legal_menu_item("open_license", app, recording));
  EXPECT_FALSE(files::handle_legal_menu_item("open_recent", app, recording));
  // The shipped licence is found through the development root of the build.
  EXPECT_EQ(opened.back(), (fs::path(QUORVAN_SOURCE_DIR) / "resources" / "legal" / "LICENSE.txt").string());
  EXPECT_TRUE(files::handle_legal_menu_item("open_eula", app, broken));
  EXPECT_NE(log.all().find("error [Legal] Failed to open EULA: No such file or directory (os error 2)"),
            std::string::npos)
      << log.all();
}

TEST(SystemOpener, StartsTheProgramWithTheTarget) {
  const fs::path dir = make_temp_dir("opener");
  // The program runs on its own: it writes its argument aside and renames it into place, so "seen"
  // appears whole (a redirection would create it empty first, and the test could read it then).
  const fs::path script = fake_program(dir / "opener", "echo \"$1\" > " + (dir / "seen.part").string() + " && mv " +
                                                           (dir / "seen.part").string() + " " + (dir / "seen").string());
  ASSERT_TRUE(sys::open_with_program(script.string(), "/some/file.md").has_value());
  for (int i = 0; i < 500 && !fs::exists(dir / "seen"); ++i) ::usleep(20'000);
  EXPECT_EQ(slurp(dir / "seen"), "/some/file.md\n");
  auto missing = sys::open_with_program((dir / "none").string(), "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  fs::remove_all(dir);
}

// ---- plain files ----

class FileCommands : public ::testing::Test {
 protected:
  void SetUp() override { root_ = make_temp_dir("files"); }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(FileCommands, ReadAndWriteBytes) {
  spit(root_ / "hi.txt", "hi");
  spit(root_ / "empty", "");
  EXPECT_EQ(files::read_file((root_ / "hi.txt").string()).value(), (std::vector<std::uint8_t>{104, 105}));
  EXPECT_EQ(json::to_compact(files::read_file((root_ / "hi.txt").string()).value()), "[104,105]");
  EXPECT_TRUE(files::read_file((root_ / "empty").string()).value().empty());
  auto missing = files::read_file((root_ / "none").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Failed to read file: No such file or directory (os error 2)");

  ASSERT_TRUE(files::write_file((root_ / "hi.txt").string(), {0, 255, 10}).has_value());
  EXPECT_EQ(slurp(root_ / "hi.txt"), std::string("\0\xff\n", 3));
  ASSERT_TRUE(files::write_file((root_ / "new").string(), {}).has_value());
  EXPECT_TRUE(fs::exists(root_ / "new"));
  EXPECT_EQ(fs::file_size(root_ / "new"), 0u);
  auto no_dir = files::write_file((root_ / "no" / "dir").string(), {1});
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error(), "Failed to write file: No such file or directory (os error 2)");
}

// A hard link placed where the page may reach, to a file elsewhere: neither read nor written through,
// whichever of the two names is given.
TEST_F(FileCommands, AFileWithASecondNameIsNeitherReadNorWritten) {
  spit(root_ / "secret", "private");
  fs::create_hard_link(root_ / "secret", root_ / "linked");
  for (const fs::path& name : {root_ / "linked", root_ / "secret"}) {
    SCOPED_TRACE(name.string());
    const std::string refusal =
        "Access to " + name.string() + " is not allowed: it is a file with more than one hard link";
    auto read = files::read_file(name.string());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), refusal);
    auto write = files::write_file(name.string(), {120});
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error(), refusal);
    EXPECT_EQ(slurp(root_ / "secret"), "private");
  }
  // With one name again, it is an ordinary file.
  fs::remove(root_ / "linked");
  EXPECT_EQ(files::read_file((root_ / "secret").string()).value().size(), 7u);
}

TEST_F(FileCommands, ClipboardOutcomes) {
  const fs::path file = root_ / "my clip.mp4";
  spit(file, "video");
  const fs::path seen = root_ / "stdin";
  const sys::ClipboardHelper ok_helper{"fake-copy",
                                       fake_program(root_ / "ok", "cat > " + seen.string()).string(), {}};
  ASSERT_TRUE(files::copy_file_to_clipboard(file.string(), ok_helper).has_value());
  EXPECT_EQ(slurp(seen), "file://" + (root_ / "my%20clip.mp4").string() + "\r\n");

  const sys::ClipboardHelper refusing{"fake-copy",
                                      fake_program(root_ / "no", "echo '  Error: Can'\"'\"'t open display  ' >&2; exit 1").string(),
                                      {}};
  auto refused = files::copy_file_to_clipboard(file.string(), refusing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Could not copy file to clipboard: Error: Can't open display");

  const sys::ClipboardHelper absent{"wl-copy", (root_ / "none").string(), {}};
  auto not_run = files::copy_file_to_clipboard(file.string(), absent);
  ASSERT_FALSE(not_run.has_value());
  EXPECT_EQ(not_run.error(), "Failed to run wl-copy: No such file or directory (os error 2)");

  std::remove(seen.c_str());
  auto not_found = files::copy_file_to_clipboard((root_ / "gone.mp4").string(), ok_helper);
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(not_found.error(), "File not found: " + (root_ / "gone.mp4").string());
  EXPECT_FALSE(fs::exists(seen)) << "the helper must not run for a missing file";
}

TEST(ClipboardHelpers, WhichHelperAndItsArguments) {
  EnvGuard env;
  env.set("WAYLAND_DISPLAY", "wayland-0");
  const auto wl = sys::clipboard_helper_for_session();
  EXPECT_EQ(wl.program, "wl-copy");
  EXPECT_EQ(wl.args, (std::vector<std::string>{"--type", "text/uri-list"}));
  env.unset("WAYLAND_DISPLAY");
  const auto x = sys::clipboard_helper_for_session();
  EXPECT_EQ(x.program, "xclip");
  EXPECT_EQ(x.args, (std::vector<std::string>{"-selection", "clipboard", "-t", "text/uri-list"}));
  EXPECT_EQ(sys::file_uri("/a b/ü#%.png"), "file:///a%20b/%C3%BC%23%25.png");
}

// The real helper on an X server of the test's own (the clipboard is one per display, and helpers
// left behind end with that server): what lands on the clipboard is the file's URI.
TEST_F(FileCommands, RealClipboardUnderX11) {
  if (std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "a Wayland session";
  X_TEST_SETUP();
  if (run("xclip", {"-version"}, 10).exit_code != 0) GTEST_SKIP() << "xclip is not installed";
  const fs::path file = root_ / "take.mp4";
  spit(file, "video");
  ASSERT_TRUE(files::copy_file_to_clipboard(file.string()).has_value());
  const auto back = run("xclip", {"-selection", "clipboard", "-t", "text/uri-list", "-o"}, 10);
  EXPECT_EQ(back.out, "file://" + file.string() + "\r\n");
  // Hand the clipboard to a helper that stays in the foreground, serves one request and exits, so
  // nothing stays behind. Until it owns the clipboard a request may still reach the previous owner,
  // so requests go on until the helper itself has ended.
  const auto cleared = run("sh", {"-c",
                                  "printf x | xclip -quiet -selection clipboard -loops 1 >/dev/null & pid=$!; "
                                  "for i in $(seq 50); do kill -0 $pid 2>/dev/null || break; "
                                  "xclip -selection clipboard -o >/dev/null 2>&1; sleep 0.1; done; "
                                  "if kill -0 $pid 2>/dev/null; then kill $pid; echo 'no request reached the helper' >&2; "
                                  "exit 1; fi; wait $pid"},
                           20);
  EXPECT_EQ(cleared.exit_code, 0) << cleared.err;
}

// ---- recorded input ----

class RecordedInput : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("input");
    dir_ = root_ / "cursor";
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(root_); }
  const files::RecordingBounds hd_{0, 0, 1920, 1080};
  fs::path root_, dir_;
};

TEST_F(RecordedInput, EventFileChoice) {
  EXPECT_FALSE(files::find_event_file(dir_, "mouseclicks").has_value());
  spit(dir_ / "mouseclicks-2.json", "[]");
  spit(dir_ / "mouseclicks-10.json", "[]");
  spit(dir_ / "mouseclicks.txt", "[]");
  EXPECT_EQ(files::find_event_file(dir_, "mouseclicks"), dir_ / "mouseclicks-10.json");
  spit(dir_ / "mouseclicks.json", "[]");
  EXPECT_EQ(files::find_event_file(dir_, "mouseclicks"), dir_ / "mouseclicks.json");
  EXPECT_TRUE(files::load_cursor_data(dir_, hd_, 0)->empty());
}

TEST_F(RecordedInput, RecordTexts) {
  const struct {
    std::string text;
    std::size_t records;
    std::string error_start;
  } cases[] = {
      {"  \n\t ", 0, ""},
      {"[]", 0, ""},
      {"[{\"a\":1},2]", 2, ""},
      {"{\"a\":1}\n\n   \n{\"a\":2}\r\n3", 3, ""},
      {"{\"a\":1}\n{oops}\n", 0, "Failed to parse NDJSON: "},
      {"[{\"a\":1}", 0, "Failed to parse JSON array: "},
  };
  for (const auto& c : cases) {
    auto r = files::read_json_records(c.text);
    if (c.error_start.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      EXPECT_EQ(r->size(), c.records) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    }
  }
}

TEST_F(RecordedInput, TimesOfRecords) {
  const struct {
    std::string record;
    std::optional<std::string> metadata;
    double offset;
    std::uint64_t timestamp;
  } cases[] = {
      {R"({"processTimeMs": 1500.7})", std::nullopt, 0, 1500},
      {R"({"processTimeMs": 100})", R"({"sessions":[{"processTimeStartMs":200}]})", 0, 0},
      {R"({"processTimeMs": 300})", R"({"recorders":[{"type":"x","sessions":[]},{"sessions":[{"processTimeStartMs":100}]}]})", 0, 200},
      {R"({"recordingTimeMs": 40, "processTimeMs": 9000})", std::nullopt, 0, 40},
      {R"({"processTimeMs": 100})", std::nullopt, 250.5, 350},
      {R"({"processTimeMs": -100})", std::nullopt, 0, 0},
      {R"({"processTimeMs": "100"})", std::nullopt, 7, 7},
      {R"({"processTimeMs": 1e30})", std::nullopt, 0, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    spit(dir_ / "mousemoves.json", "[" + c.record + "]");
    if (c.metadata) spit(dir_ / "metadata.json", *c.metadata);
    else fs::remove(dir_ / "metadata.json");
    auto samples = files::load_cursor_data(dir_, hd_, c.offset);
    ASSERT_TRUE(samples.has_value()) << samples.error();
    ASSERT_EQ(samples->size(), 1u);
    EXPECT_EQ((*samples)[0].timestamp, c.timestamp) << c.record;
  }
}

TEST_F(RecordedInput, PositionsBecomeFractionsOfTheRecordedArea) {
  spit(dir_ / "mousemoves.json",
       R"([{"x":960,"y":270,"cursorId":"iBeam"},{"x":1.005,"y":0.5,"cursorId":"IBeam"},{"x":1.02,"y":0}, {}])");
  spit(dir_ / "mouseclicks.json", R"([{"type":"mouseDown","x":960,"y":270},{"type":"mouseMoved","x":1,"y":1},
                                      {"x":5,"y":5},{"type":"mouseUp"}])");
  auto samples = files::load_cursor_data(dir_, hd_, 0);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  ASSERT_EQ(samples->size(), 4u);
  EXPECT_EQ((*samples)[0].x, 0.5);
  EXPECT_EQ((*samples)[0].y, 0.75);  // the recorded y grows upward
  EXPECT_EQ((*samples)[0].cursor_type, models::CursorType::IBeam);
  EXPECT_EQ((*samples)[1].x, 1.0);  // a fraction already, clamped
  EXPECT_EQ((*samples)[1].cursor_type, models::CursorType::Arrow);
  EXPECT_NEAR((*samples)[2].x, 1.02 / 1920, 1e-12);  // normalised with the bounds
  EXPECT_EQ((*samples)[3].x, 0.0);

  auto events = files::load_input_events(dir_, hd_, 0);
  ASSERT_TRUE(events.has_value()) << events.error();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].x, 0.5);
  EXPECT_EQ((*events)[0].y, 0.25);  // clicks: y grows downward
  EXPECT_EQ((*events)[1].type, models::InputEventType::MouseUp);
  EXPECT_EQ((*events)[1].x, 0.5);

  // recording_bounds.json wins over the caller's bounds; the metadata's display comes next.
  spit(dir_ / "recording_bounds.json", R"({"x":960,"y":0,"width":960,"height":540})");
  EXPECT_EQ(files::load_cursor_data(dir_, hd_, 0)->at(0).x, 0.0);
  fs::remove(dir_ / "recording_bounds.json");
  spit(root_ / "metadata.json", R"({"recorders":[{"type":"display","sessions":[{"bounds":{"x":0,"y":0,"width":3840,"height":2160}}]}]})");
  EXPECT_EQ(files::load_cursor_data(dir_, hd_, 0)->at(0).x, 0.25);
}

TEST_F(RecordedInput, MetadataDisplayBoundsSearch) {
  const struct {
    std::string metadata;
    std::optional<double> width;
  } cases[] = {
      {R"({"recorders":[{"type":"display","sessions":[{"bounds":{"x":0,"y":0,"width":0,"height":5}}]},
                        {"type":"display","sessions":[{"bounds":{"x":0,"y":0,"width":7,"height":5}}]}]})", 7},
      {R"({"recorders":[{"type":"camera"},{"type":"display","sessions":[{"bounds":{"x":0,"y":0,"width":9,"height":5}}]}]})", 9},
      {R"({"recorders":[{"sessions":[]},{"type":"display","sessions":[{"bounds":{"x":0,"y":0,"width":9,"height":5}}]}]})", std::nullopt},
      {R"({"recorders":[{"type":"display","sessions":[]},{"type":"display","sessions":[{"bounds":{"x":0,"y":0,"width":9,"height":5}}]}]})", std::nullopt},
      {R"({"recorders":[{"type":"display","sessions":[{"bounds":{"x":0,"width":9,"height":5}}]}]})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = files::display_bounds_from_metadata(quorvan::json::parse(c.metadata).value());
    EXPECT_EQ(b ? std::optional<double>(b->width) : std::nullopt, c.width) << c.metadata;
  }
  EXPECT_EQ(files::process_time_start_from_metadata(std::nullopt), 0.0);
}

TEST_F(RecordedInput, KeyEventsAndTheirOrderAmongClicks) {
  spit(dir_ / "mouseclicks.json", "{\"type\":\"mouseDown\",\"processTimeMs\":50}\n{\"type\":\"mouseUp\",\"processTimeMs\":10}\n");
  spit(dir_ / "keystrokes-1.json",
       R"([{"type":"keyDown","processTimeMs":50,"character":"\"","activeModifiers":["shift",3],"isARepeat":true},
           {"type":"keypress","processTimeMs":5},{"type":"flagsChanged","processTimeMs":1},
           {"type":"keyUp","processTimeMs":60,"activeModifiers":["command","control","option"],"isARepeat":"yes"}])");
  auto events = files::load_input_events(dir_, hd_, 0);
  ASSERT_TRUE(events.has_value()) << events.error();
  ASSERT_EQ(events->size(), 5u);
  using T = models::InputEventType;
  const std::vector<T> order{(*events)[0].type, (*events)[1].type, (*events)[2].type, (*events)[3].type,
                             (*events)[4].type};
  EXPECT_EQ(order, (std::vector<T>{T::Keypress, T::MouseUp, T::MouseDown, T::KeyDown, T::KeyUp}));
  const auto& down = (*events)[3];
  EXPECT_EQ(down.character, "\"");
  EXPECT_TRUE(down.has_shift);
  EXPECT_FALSE(down.has_command || down.has_control || down.has_option);
  EXPECT_TRUE(down.is_a_repeat);
  EXPECT_EQ(down.x, 0.5);
  const auto& up = (*events)[4];
  EXPECT_TRUE(up.has_command && up.has_control && up.has_option && !up.has_shift);
  EXPECT_FALSE(up.is_a_repeat);
  EXPECT_FALSE((*events)[0].character.has_value());

  spit(dir_ / "mouseclicks.json", "{\"type\":\"mouseDown\"}\nnot json\n");
  auto broken = files::load_input_events(dir_, hd_, 0);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("Failed to parse NDJSON: ")) << broken.error();
}

class ProjectInput : public TempHome {};

// An older take's cursor folder, written by the recorder before its files had record types, reads as
// it read then: the same samples and events, byte for byte, through the caller's bounds or the file's.
TEST(OlderTakeInput, ReadsAsItReadBefore) {
  const fs::path take = fs::path(QUORVAN_SOURCE_DIR) / "tests/native-media/input_recorder/old-take";
  const struct {
    const char* name;
    files::RecordingBounds bounds;
    double offset_ms;
  } cases[] = {{"given-hd", {0, 0, 1920, 1080}, 37.5}, {"given-none", {0, 0, 0, 0}, -100.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto samples = files::load_cursor_data(take / "cursor", c.bounds, c.offset_ms);
    ASSERT_TRUE(samples) << samples.error();
    EXPECT_EQ(json::to_compact(*samples), slurp(take / fmt::format("samples-{}.json", c.name)));
    auto events = files::load_input_events(take / "cursor", c.bounds, c.offset_ms);
    ASSERT_TRUE(events) << events.error();
    EXPECT_EQ(models::serialize_input_events(*events), slurp(take / fmt::format("events-{}.json", c.name)));
  }
  EXPECT_EQ(files::read_recording_bounds(take / "cursor"), (files::RecordingBounds{160, 90, 1600, 900}));
}

TEST_F(ProjectInput, EventsOfAProject) {
  const fs::path without = make_project("without");
  EXPECT_EQ(json::to_compact(files::get_project_input_events(without.string(), 0).value()), "[]");

  const fs::path with = make_project("with", [](models::ProjectManifest& m) {
    m.media.input_dir = "input";
    m.recording.original_width = 1000;
    m.recording.original_height = 500;
  });
  spit(with / "input" / "mouseclicks.json", R"([{"type":"mouseDown","x":250,"y":250,"processTimeMs":100}])");
  auto events = files::get_project_input_events(with.string(), 1000);
  ASSERT_TRUE(events.has_value()) << events.error();
  EXPECT_EQ(json::to_compact(*events),
            "[{\"type\":\"mouseDown\",\"timestamp\":1100,\"x\":0.25,\"y\":0.5,\"character\":null,\"hasCommand\":false,"
            "\"hasControl\":false,\"hasOption\":false,\"hasShift\":false,\"isARepeat\":false}]");
  EXPECT_FALSE(files::get_project_input_events((projects_ / "none").string(), 0).has_value());
}

}  // namespace
