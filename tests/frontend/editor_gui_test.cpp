// The editor, the export dialog and the library in the real program: a take made with ffmpeg and
// recorded-input files is opened from the library, edited (split, speed, zoom, wallpaper, mask) and
// saved a second after the last change; exported through the dialog with the save chooser answered
// from the keyboard and checked with ffprobe; the preview's picture compared with an exported frame
// of the same moment; and the export uploaded to a loopback service, its share link read back from
// the desktop's clipboard after the upload and after a click on Copy. Screenshots go to
// build/editor-screenshots.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "../shell/gui_fixture.hpp"
#include "base/json/value.hpp"
#include "commands/cloud.hpp"
#include "platform/keychain/keychain.hpp"
#include "support/fake_cloud_service.hpp"

namespace {

using namespace quorvan;
using namespace quorvan::testing;

double number(const json::Value* v) { return v && v->is_number() ? v->as_number() : NAN; }
const json::Value* at(const json::Value& v, std::initializer_list<const char*> path) {
  const json::Value* cur = &v;
  for (const char* k : path) {
    if (!cur || !cur->is_object()) return nullptr;
    cur = cur->find(k);
  }
  return cur;
}

// Runs a program to its end (bounded); its exit status.
std::optional<int> run(const std::vector<std::string>& argv, const fs::path& log, std::chrono::seconds limit = std::chrono::seconds(120)) {
  pid_t pid = spawn(argv, {{"PATH", std::getenv("PATH")}}, log);
  auto rc = wait_exit(pid, limit);
  if (!rc) end_group(pid);
  return rc;
}

// One take: a screen preview of `seconds` at 30 frames a second ("solid" colour or a moving test
// picture), the cursor sweeping from (0.2, 0.3) to (0.8, 0.7), and a click at 1 s.
void make_take(const fs::path& project, const std::string& name, double seconds, bool solid, const fs::path& logs) {
  fs::create_directories(project / "media" / "screen" / "segments");
  fs::create_directories(project / "cursor");
  fs::create_directories(project / "backgrounds");
  const std::string src = solid ? "color=c=0xf0c040:s=640x360:r=30:d=" + std::to_string(seconds)
                                : "testsrc2=s=640x360:r=30:d=" + std::to_string(seconds);
  ASSERT_EQ(run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", src, "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                 "-g", "30", "-movflags", "+faststart", (project / "media" / "screen" / "preview.mp4").string()},
                logs / "ffmpeg.log"),
            0);
  std::ostringstream moves;
  moves << "[";
  const int n = static_cast<int>(seconds * 20);
  for (int i = 0; i <= n; ++i) {
    const double f = double(i) / n;
    moves << (i ? "," : "") << "{\"type\":\"mouseMoved\",\"x\":" << 0.2 + 0.6 * f << ",\"y\":" << 0.3 + 0.4 * f
          << ",\"cursorId\":\"arrow\",\"recordingTimeMs\":" << i * 50 << "}";
  }
  moves << "]";
  std::ofstream(project / "cursor" / "mousemoves.json") << moves.str();
  std::ofstream(project / "cursor" / "mouseclicks.json")
      << "[{\"type\":\"mouseDown\",\"x\":0.5,\"y\":0.5,\"recordingTimeMs\":1000},{\"type\":\"mouseUp\",\"x\":0.5,\"y\":0.5,\"recordingTimeMs\":1100}]";
  std::ofstream(project / "cursor" / "keystrokes.json") << "[]";
  // The cursor pictures' sizes and hot spots, as the recorder saves them.
  fs::copy_file(fs::path(QUORVAN_SOURCE_DIR) / "resources" / "cursors" / "catalog.json", project / "cursor" / "cursors.json",
                fs::copy_options::overwrite_existing);
  fs::copy_file(fs::path(QUORVAN_SOURCE_DIR) / "resources" / "wallpapers" / "dusk.jpg", project / "backgrounds" / "default.jpg",
                fs::copy_options::overwrite_existing);
  const std::string secs = std::to_string(seconds);
  std::ofstream(project / "project.json") << R"({
  "version": 3, "createdAt": "2026-01-01T10:00:00+00:00", "modifiedAt": "2026-01-01T10:00:00+00:00", "appVersion": "0.1.5",
  "recording": {"durationSeconds": )" << secs << R"(, "originalWidth": 640, "originalHeight": 360, "recordingScale": 1.0, "fps": 30,
    "sourceName": )" << js_string(name) << R"(, "sourceType": "display", "sessionStartTimeNs": 1000,
    "trackFirstTimestamps": {"screen": 1000, "webcam": 0, "mic": 0, "cursor": 1000}},
  "media": {"screenSegmentsDir": "media/screen/segments", "screenPreview": "media/screen/preview.mp4", "webcamSegmentsDir": null,
    "webcamPreview": null, "micSegmentsDir": null, "micPreview": null, "cursorDir": "cursor", "inputDir": "cursor"},
  "editing": {"segments": [{"id": "first", "start": 0.0, "end": )" << secs << R"(}], "zoomKeyframes": [], "masks": [],
    "videoStyle": {"aspectRatio": "auto", "backgroundType": "wallpaper", "backgroundValue": "backgrounds/default.jpg", "backgroundBlur": 0,
      "padding": 8, "borderRadius": 12, "shadowIntensity": 0.75, "shadowAngle": 90, "shadowDistance": 25, "shadowBlur": 20,
      "shadowIsDirectional": false, "deviceFrame": null},
    "cursorSettings": {"enabled": true, "size": 1.5, "smoothing": 0.3, "showClicks": true, "clickEffect": null, "useSpring": true, "spring": null},
    "zoomSettings": null, "webcamSettings": null, "shortcutOverlay": null, "motionBlur": null, "audioSettings": {"enhanceAudio": false},
    "zoomEnabled": true, "playheadPosition": 0.0, "autoZoomConfig": null, "zoomGenerated": false}
})";
}

// Page helpers: clicks and pointer presses on elements, values into inputs.
const std::string kHelpers = R"(
const q = (sel) => { const e = document.querySelector(sel); if (!e) throw 'no element ' + sel; return e; };
const press = (el, x) => {
  const r = el.getBoundingClientRect();
  const o = { bubbles: true, cancelable: true, pointerId: 1, clientX: x ?? (r.left + r.width / 2), clientY: r.top + r.height / 2 };
  el.dispatchEvent(new PointerEvent('pointerdown', o));
  el.dispatchEvent(new PointerEvent('pointerup', o));
};
const setValue = (el, v) => { el.value = String(v); el.dispatchEvent(new Event('input', { bubbles: true })); el.dispatchEvent(new Event('change', { bubbles: true })); };
const frames = () => new Promise((r) => { let done = false; const end = () => { if (!done) { done = true; r(); } };
  requestAnimationFrame(() => requestAnimationFrame(end)); setTimeout(end, 250); });
)";

class EditorGui : public Gui {
 protected:
  void SetUp() override {
    Gui::SetUp();
    if (IsSkipped()) return;
    if (!program_on_path("ffmpeg") || !program_on_path("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    projects_ = dir_ / "home" / "Videos" / "Quorvan";
    shots_ = fs::path(QUORVAN_BINARY_DIR) / "editor-screenshots";
    fs::create_directories(shots_);
  }

  json::Value js(Program& p, const std::string& code) { return page(p, "main", kHelpers + code); }

  void shot(Program& p, const std::string& name) {
    fs::path png = shots_ / (name + ".png");
    fs::remove(png);
    std::optional<json::Value> r;
    for (int attempt = 0; attempt < 5 && !r; ++attempt) {
      js(p, "await frames(); return null;");
      r = p.op("snapshot", {{"label", json::Value("main")}, {"path", json::Value(png.string())}}, std::chrono::seconds(8));
    }
    EXPECT_TRUE(r && fs::exists(png)) << name;
  }

  // Opens the library from the menu event and the take from its row; waits for the preview.
  // The page registers its menu listeners once it has started: an event sent before then is not
  // heard, so the library is asked for again until it shows.
  bool open_library(Program& p, const std::string& ready) {
    for (int attempt = 0; attempt < 15; ++attempt) {
      js(p, "await c.emit('menu-open-project', null); return null;");
      if (p.wait_page("main", ready, std::chrono::seconds(2))) return true;
    }
    return false;
  }

  void open_in_editor(Program& p, const fs::path& project) {
    ASSERT_TRUE(open_library(p, "return document.querySelectorAll('[data-testid=project]').length > 0")) << "the library did not list the take";
    js(p, "const row = [...document.querySelectorAll('[data-testid=project]')].find((r) => r.dataset.path === " + js_string(project.string()) +
              "); row.querySelector('[data-testid=open-project]').click(); return null;");
    ASSERT_TRUE(p.wait_page("main", "return !!window.__qvEditor && window.__qvEditor.engine.media.screen.readyState >= 2", std::chrono::seconds(40)))
        << "the editor did not load the take";
  }

  // Runs xdotool on the test's screen; whether it ended in time.
  bool xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    pid_t pid = spawn(args, {{"PATH", std::getenv("PATH")}, {"DISPLAY", desktop_.display()}}, dir_ / "xdotool.log");
    auto done = wait_exit(pid, std::chrono::seconds(30));
    if (!done) end_group(pid);
    return done.has_value();
  }
  // A real pointer click at the middle of an element of the main window: the window's place on the
  // screen, the page's place in it, the element's in the page.
  void click(Program& p, const std::string& selector) {
    json::Value at = js(p, "const b = q(" + js_string(selector) +
                               ").getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2];");
    auto st = p.state();
    const json::Value* w = st ? window_of(*st, "main") : nullptr;
    ASSERT_TRUE(at.is_array() && w) << "no " << selector << " on the screen";
    const int x =
        static_cast<int>(w->find("x")->as_number() + w->find("viewX")->as_number() + at.as_array()[0].as_number());
    const int y =
        static_cast<int>(w->find("y")->as_number() + w->find("viewY")->as_number() + at.as_array()[1].as_number());
    ASSERT_TRUE(xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y)}));
    ASSERT_TRUE(xdo({"click", "1"}));
  }
  // What the desktop's clipboard holds, as another program reads it.
  std::string clipboard() {
    const fs::path out = dir_ / "clipboard.txt";
    fs::remove(out);
    pid_t pid = spawn({"xclip", "-o", "-selection", "clipboard"},
                      {{"PATH", std::getenv("PATH")}, {"DISPLAY", desktop_.display()}}, out);
    if (!wait_exit(pid, std::chrono::seconds(10))) end_group(pid);
    return read_all(out);
  }
  bool clipboard_holds(const std::string& text) {
    for (int i = 0; i < 40; ++i) {
      if (clipboard() == text) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }

  bool wait_saved(Program& p) {
    return p.wait_page("main", "return window.__qvEditor && window.__qvEditor.saveState() === 'saved' && document.querySelector('[data-testid=editor]').dataset.save === 'saved'",
                       std::chrono::seconds(15));
  }

  json::Value manifest(const fs::path& project) {
    auto v = json::parse(read_all(project / "project.json"));
    EXPECT_TRUE(v.has_value());
    return v.value_or(json::Value());
  }

  fs::path projects_, shots_;
};

TEST_F(EditorGui, EditsInTheEditorAreSavedASecondAfterTheLastChange) {
  const fs::path take = projects_ / "Display 2026-01-01 10.00";
  ASSERT_NO_FATAL_FAILURE(make_take(take, "Display", 6.0, false, dir_));
  const fs::path other = projects_ / "Window 2026-01-02 09.30";
  ASSERT_NO_FATAL_FAILURE(make_take(other, "Window", 3.0, true, dir_));
  Program& p = launch_ready();
  ASSERT_TRUE(p.op("show", {{"label", json::Value("main")}}));
  ASSERT_TRUE(open_library(p, "return document.querySelectorAll('[data-testid=project]').length === 2"));
  // Thumbnails: a frame of each screen preview.
  EXPECT_TRUE(p.wait_page("main", "return [...document.querySelectorAll('[data-testid=thumbnail] video')].every((v) => v.readyState >= 2)",
                          std::chrono::seconds(20)));
  shot(p, "library");

  ASSERT_NO_FATAL_FAILURE(open_in_editor(p, take));

  // A zoom at 1 s and a mask from 1 s; a split at 3 s; the second clip at twice the speed; a wallpaper.
  js(p, "await window.__qvEditor.seek(1.0); await frames(); q('[data-testid=add-zoom]').click(); await frames();"
        "q('[data-testid=add-mask]').click(); await frames(); return null;");
  js(p, "await window.__qvEditor.seek(3.0); await frames(); q('[data-testid=split]').click(); await frames(); return null;");
  {
    json::Value clips = js(p, "return document.querySelectorAll('[data-testid=clip]').length;");
    EXPECT_EQ(number(&clips), 2);
  }
  js(p, "press(document.querySelectorAll('[data-testid=clip]')[1]); await frames(); setValue(q('[data-testid=clip-speed]'), 2); await frames(); return null;");
  js(p, "q('[data-testid=tab-style]').click(); await frames(); q('[data-testid=bg-wallpaper]').click(); await frames();"
        "const w = [...document.querySelectorAll('[data-testid=wallpaper]')].find((b) => b.dataset.name === 'ocean.jpg'); w.click();"
        "await new Promise((r) => setTimeout(r, 300)); return null;");
  // Not saved at once: the save waits for a second of quiet.
  EXPECT_EQ(js(p, "return window.__qvEditor.saveState();").as_string(), "pending");
  ASSERT_TRUE(wait_saved(p)) << "the edit was not saved";

  json::Value m = manifest(take);
  const json::Value* segs = at(m, {"editing", "segments"});
  ASSERT_TRUE(segs && segs->is_array());
  ASSERT_EQ(segs->as_array().size(), 2u);
  EXPECT_NEAR(number(segs->as_array()[0].find("end")), 3.0, 1e-6);
  EXPECT_NEAR(number(segs->as_array()[1].find("start")), 3.0, 1e-6);
  EXPECT_NEAR(number(segs->as_array()[1].find("end")), 6.0, 1e-6);
  EXPECT_NEAR(number(segs->as_array()[0].find("timeScale")), 1.0, 1e-9);
  EXPECT_NEAR(number(segs->as_array()[1].find("timeScale")), 0.5, 1e-9);
  const json::Value* zooms = at(m, {"editing", "zoomKeyframes"});
  ASSERT_TRUE(zooms && zooms->is_array());
  ASSERT_EQ(zooms->as_array().size(), 1u);
  EXPECT_NEAR(number(zooms->as_array()[0].find("timestamp")), 1.0, 1e-6);
  EXPECT_NEAR(number(zooms->as_array()[0].find("zoomLevel")), 2.0, 1e-9);
  EXPECT_EQ(at(m, {"editing", "masks"})->as_array().size(), 1u);
  EXPECT_EQ(at(m, {"editing", "videoStyle", "backgroundType"})->as_string(), "wallpaper");
  EXPECT_EQ(at(m, {"editing", "videoStyle", "backgroundValue"})->as_string(), "backgrounds/ocean.jpg");
  EXPECT_TRUE(fs::exists(take / "backgrounds" / "ocean.jpg"));
  // The playhead rests where the second clip was pressed, in its middle.
  EXPECT_NEAR(number(at(m, {"editing", "playheadPosition"})), 4.5, 0.05);
  EXPECT_FALSE(at(m, {"editing", "zoomGenerated"})->as_bool());

  // Zooms from the clicks: the press at 1 s and the release at 1.1 s give one zoom from 0.7 s to
  // 3.6 s; it keeps clear of the hand-made one (made 1 s long: 1 s to 2 s), so what is left of it runs
  // from 2 s to 3.6 s (0.7 s to 1 s is too short to keep), and the document says so.
  js(p, "press(q('[data-testid=zoom-block]')); await frames(); setValue(q('[data-testid=zoom-length]'), 1); await frames();"
        "q('[data-testid=generate-zooms]').click(); return null;");
  ASSERT_TRUE(wait_saved(p));
  m = manifest(take);
  zooms = at(m, {"editing", "zoomKeyframes"});
  ASSERT_EQ(zooms->as_array().size(), 2u) << "the hand-made zoom stays beside the generated one";
  EXPECT_NEAR(number(zooms->as_array()[0].find("timestamp")), 1.0, 1e-6);
  EXPECT_NEAR(number(zooms->as_array()[0].find("duration")), 1.0, 1e-6);
  EXPECT_NEAR(number(zooms->as_array()[1].find("timestamp")), 2.0, 1e-6);
  EXPECT_NEAR(number(zooms->as_array()[1].find("duration")), 1.6, 1e-6);
  EXPECT_EQ(zooms->as_array()[1].find("centerX"), nullptr);
  EXPECT_TRUE(at(m, {"editing", "zoomGenerated"})->as_bool());

  // The editor with a zoom and a mask on the preview.
  js(p, "await window.__qvEditor.seek(2.2); await frames(); press(document.querySelectorAll('[data-testid=mask-block]')[0]); await frames(); return null;");
  {
    json::Value zoom = js(p, "return window.__qvEditor.engine.geometry(2.2).zoom;");
    EXPECT_GT(number(&zoom), 1.5);
  }
  shot(p, "editor-zoom-and-mask");

  // Deleting a take from the library asks first; keeping it keeps it.
  js(p, "document.querySelector('[aria-label=\"Back to the library\"]').click(); return null;");
  ASSERT_TRUE(p.wait_page("main", "return document.querySelectorAll('[data-testid=project]').length === 2"));
  auto del = [&](bool yes) {
    js(p, "const row = [...document.querySelectorAll('[data-testid=project]')].find((r) => r.dataset.path === " + js_string(other.string()) +
              "); row.querySelector('[data-testid=delete-project]').click(); return null;");
    EXPECT_TRUE(p.wait_page("main", "return !!document.querySelector('[data-testid=confirm-delete]')"));
    js(p, std::string("q('[data-testid=") + (yes ? "confirm-delete-yes" : "confirm-cancel") + "]').click(); return null;");
  };
  del(false);
  EXPECT_TRUE(p.wait_page("main", "return !document.querySelector('[data-testid=confirm-delete]')"));
  EXPECT_TRUE(fs::exists(other / "project.json"));
  del(true);
  EXPECT_TRUE(p.wait_page("main", "return document.querySelectorAll('[data-testid=project]').length === 1"));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::exists(take / "project.json"));
}

// The video rectangle of a picture: on the middle row and the middle column, the first and last
// pixel far from the background colour. The cursor: the box of the pixels inside the video that are
// far from the video's own colour.
struct Picture {
  int w = 0, h = 0;
  std::vector<unsigned char> rgb;
  const unsigned char* px(int x, int y) const { return &rgb[(std::size_t(y) * w + x) * 3]; }
};
int distance(const unsigned char* p, int r, int g, int b) { return std::abs(p[0] - r) + std::abs(p[1] - g) + std::abs(p[2] - b); }

struct Found {
  int left = -1, right = -1, top = -1, bottom = -1;
  int cursor_x = -1, cursor_y = -1;
};

Found analyse(const Picture& pic) {
  Found f;
  const unsigned char* bg = pic.px(2, 2);
  auto is_video = [&](int x, int y) { return distance(pic.px(x, y), 0xf0, 0xc0, 0x40) < 90; };
  for (int x = 0; x < pic.w; ++x)
    if (is_video(x, pic.h / 2)) {
      if (f.left < 0) f.left = x;
      f.right = x;
    }
  for (int y = 0; y < pic.h; ++y)
    if (is_video(pic.w / 2, y)) {
      if (f.top < 0) f.top = y;
      f.bottom = y;
    }
  (void)bg;
  // The cursor's tip: the top-most, then left-most pixel of the dark or white picture inside the video.
  int best_y = pic.h, best_x = pic.w;
  for (int y = f.top + 16; y < f.bottom - 16; ++y)
    for (int x = f.left + 16; x < f.right - 16; ++x)
      if (distance(pic.px(x, y), 0xf0, 0xc0, 0x40) > 200 && (y < best_y || (y == best_y && x < best_x))) {
        best_y = y;
        best_x = x;
      }
  if (best_y < pic.h) {
    f.cursor_x = best_x;
    f.cursor_y = best_y;
  }
  return f;
}

std::optional<Picture> decode(const fs::path& file, int w, int h, const fs::path& logs, const std::vector<std::string>& extra = {}) {
  const fs::path raw = file.string() + ".rgb";
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-i", file.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()});
  if (run(argv, logs / "decode.log") != 0) return std::nullopt;
  Picture p{w, h, {}};
  std::string bytes = read_all(raw);
  if (bytes.size() != std::size_t(w) * h * 3) return std::nullopt;
  p.rgb.assign(bytes.begin(), bytes.end());
  return p;
}

TEST_F(EditorGui, ExportThroughTheDialogAndThePreviewAgreesWithTheFile) {
  const fs::path take = projects_ / "Display 2026-01-03 11.15";
  ASSERT_NO_FATAL_FAILURE(make_take(take, "Display", 8.0, true, dir_));
  // Someone is signed in, for the upload dialog: the account file, and the device token in the
  // Secret Service that scripts/test starts on its session bus (which the program then uses). Only
  // there: a test started on a person's own desktop leaves that desktop's keyring alone.
  fs::create_directories(dir_ / "home" / ".config" / "com.dorn.quorvan");
  std::ofstream(dir_ / "home" / ".config" / "com.dorn.quorvan" / "account.json") << R"({"email":"ada@example.com"})";
  const char* shared_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const auto token =
      shared_bus && std::getenv("QUORVAN_TEST_SERVICES")
          ? platform::keychain::write_credential(commands::cloud::DEVICE_TOKEN_ACCOUNT, "gui-device-token")
          : Result<void>(fail("not under the services of scripts/test"));
  // The service the upload goes to, on loopback: it takes the file and answers the share link.
  const std::string link = "https://share.example.test/v/8f3a2c";
  FakeService service;
  service.on_create = [&](const httplib::Request&, httplib::Response& res) {
    FakeService::json_answer(res, 200,
                             R"({"uploadUrl":")" + service.base() + R"(/tus/1","shareUrl":")" + link +
                                 R"(","recordingId":"rec-1"})");
  };
  service.on_head = [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_header("Upload-Offset", "0");
  };
  service.on_patch = [](const httplib::Request& req, httplib::Response& res) {
    res.status = 204;
    res.set_header("Upload-Offset",
                   std::to_string(std::stoull(req.get_header_value("Upload-Offset")) + req.body.size()));
  };
  service.on_refresh = [&](const httplib::Request&, httplib::Response& res) {
    FakeService::json_answer(res, 200, R"({"status":"ready","shareUrl":")" + link + R"("})");
  };
  std::map<std::string, std::string> extra = {{"QUORVAN_API_BASE", service.base()}};
  if (token) extra["DBUS_SESSION_BUS_ADDRESS"] = shared_bus;
  Program& p = launch_ready("first", extra);
  ASSERT_TRUE(p.op("show", {{"label", json::Value("main")}}));
  ASSERT_NO_FATAL_FAILURE(open_in_editor(p, take));

  // A plain background, wider padding, and a zoom that follows the cursor while it sweeps.
  js(p, "q('[data-testid=tab-style]').click(); await frames(); q('[data-testid=bg-color]').click(); await frames();"
        "setValue(q('[data-testid=padding]'), 12); return null;");
  js(p, "await window.__qvEditor.seek(0.5); await frames(); q('[data-testid=add-zoom]').click(); return null;");
  js(p, "await frames(); q('[data-testid=zoom-follow]').click(); await frames(); setValue(q('[data-testid=zoom-level]'), 1.1); return null;");
  ASSERT_TRUE(wait_saved(p));
  json::Value m = manifest(take);
  ASSERT_EQ(at(m, {"editing", "zoomKeyframes"})->as_array().size(), 1u);
  EXPECT_EQ(at(m, {"editing", "zoomKeyframes"})->as_array()[0].find("centerX"), nullptr);

  // The export: MP4 at 60 frames a second through the save chooser, typed from the keyboard.
  const fs::path out = dir_ / "home" / "exported take.mp4";
  js(p, "q('[data-testid=open-export]').click(); await frames(); q('[data-testid=format-mp4]').click();"
        "setValue(q('[data-testid=export-fps]'), 60); await frames(); q('[data-testid=export-start]').click(); return null;");
  {
    // The chooser's steps, as the shell's tests answer it: find and focus it and select the name; type
    // the path; then Return, repeated while the chooser may still be busy with the typing.
    ASSERT_TRUE(xdo({"search", "--sync", "--name", "Export the video", "windowfocus", "--sync", "key", "ctrl+a"})) << "the save chooser did not come";
    ASSERT_TRUE(xdo({"type", "--delay", "30", out.string()}));
    bool started = false;
    for (int i = 0; i < 10 && !started; ++i) {
      xdo({"key", "Return"});
      started = p.wait_page("main", "return document.querySelector('[data-testid=export-dialog]').dataset.stage !== 'setup'", std::chrono::seconds(3));
    }
    if (!started && can_grab_screen()) {
      // What the screen shows, for the one who reads the failure.
      grab_root_png(desktop_.display(), shots_ / "export-start-failed.png", dir_ / "import.log");
    }
    ASSERT_TRUE(started) << "the export did not start";
  }
  // In progress: a snapshot once the bar has moved.
  if (p.wait_page("main", "const d = document.querySelector('[data-testid=export-dialog]'); return !!d && d.dataset.stage === 'running' && "
                          "Number(document.querySelector('[data-testid=export-progress]')?.getAttribute('aria-valuenow')) > 0",
                  std::chrono::seconds(60)))
    shot(p, "export-in-progress");
  else
    ADD_FAILURE() << "no progress was shown";
  ASSERT_TRUE(p.wait_page("main", "return document.querySelector('[data-testid=export-dialog]').dataset.stage !== 'running'", std::chrono::seconds(180)));
  ASSERT_EQ(js(p, "return q('[data-testid=export-dialog]').dataset.stage;").as_string(), "done")
      << json::write_compact(js(p, "return document.querySelector('[data-testid=export-error]')?.textContent ?? '';"));
  EXPECT_EQ(js(p, "return q('[data-testid=export-path]').textContent;").as_string(), out.string());
  shot(p, "export-done");

  // The file: H.264, the recording's size, 60 frames a second, as long as the timeline.
  ASSERT_TRUE(fs::exists(out));
  const fs::path probe = dir_ / "probe.json";
  // ffprobe's answer goes to the log file (with -v error it writes nothing else there).
  ASSERT_EQ(run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                 "stream=codec_name,width,height,avg_frame_rate:format=duration", "-of", "json", out.string()},
                probe),
            0);
  auto info = json::parse(read_all(probe));
  ASSERT_TRUE(info.has_value());
  const json::Value& stream = info->find("streams")->as_array().at(0);
  EXPECT_EQ(stream.find("codec_name")->as_string(), "h264");
  EXPECT_EQ(number(stream.find("width")), 640);
  EXPECT_EQ(number(stream.find("height")), 360);
  EXPECT_EQ(stream.find("avg_frame_rate")->as_string(), "60/1");
  EXPECT_NEAR(std::stod(info->find("format")->find("duration")->as_string()), 8.0, 0.1);

  // The same moment in the preview and in the file: the video rectangle's edges within 4 px and the
  // cursor within 6 px. 2.5 s is frame 150 of the file and a frame of the recording.
  for (double t : {2.5, 4.0}) {
    SCOPED_TRACE(t);
    // The page may show its picture but not hand its pixels over (the take comes from another
    // origin), so the full-size frame is laid over the window's corner and the window snapshotted.
    const fs::path png = dir_ / ("preview-" + std::to_string(t) + ".png");
    js(p, "await window.__qvEditor.seek(" + std::to_string(t) + "); await frames();"
          "document.getElementById('qv-test-frame')?.remove();"
          "const f = window.__qvEditor.engine.renderFull(" + std::to_string(t) + "); f.id = 'qv-test-frame';"
          "f.style = 'position:fixed;left:0;top:0;width:640px;height:360px;z-index:2147483647';"
          "document.body.appendChild(f); await frames(); return null;");
    ASSERT_TRUE(p.op("snapshot", {{"label", json::Value("main")}, {"path", json::Value(png.string())}}, std::chrono::seconds(8)));
    js(p, "document.getElementById('qv-test-frame')?.remove(); return null;");
    auto preview = decode(png, 640, 360, dir_, {"-vf", "crop=640:360:0:0"});
    const int frame = static_cast<int>(std::lround(t * 60));
    auto exported = decode(out, 640, 360, dir_, {"-vf", "select=eq(n\\," + std::to_string(frame) + ")", "-vsync", "0"});
    ASSERT_TRUE(preview && exported);
    // Both pictures beside the screenshots, for a look.
    const std::string tag = t == 2.5 ? "2.5s" : "4s";
    fs::copy_file(png, shots_ / ("agreement-preview-window-" + tag + ".png"), fs::copy_options::overwrite_existing);
    run({"ffmpeg", "-v", "error", "-y", "-i", out.string(), "-vf", "select=eq(n\\," + std::to_string(frame) + ")", "-vsync", "0", "-frames:v", "1",
         (shots_ / ("agreement-export-" + tag + ".png")).string()},
        dir_ / "ffmpeg.log");
    Found a = analyse(*preview), b = analyse(*exported);
    EXPECT_GE(a.left, 0);
    EXPECT_NEAR(a.left, b.left, 4);
    EXPECT_NEAR(a.right, b.right, 4);
    EXPECT_NEAR(a.top, b.top, 4);
    EXPECT_NEAR(a.bottom, b.bottom, 4);
    ASSERT_GE(a.cursor_x, 0) << "no cursor in the preview";
    ASSERT_GE(b.cursor_x, 0) << "no cursor in the export";
    EXPECT_NEAR(a.cursor_x, b.cursor_x, 6);
    EXPECT_NEAR(a.cursor_y, b.cursor_y, 6);
    // At 2.5 s the frame is zoomed (the padded area at 12 % is 486 px wide); at 4 s the zoom is over
    // but its level still springs back, so only the first is asserted.
    if (t == 2.5) {
      EXPECT_GT(b.right - b.left, 500);
    }
  }

  // Upload: the account is shown; the dialog is ready to send the file.
  js(p, "q('[data-testid=export-upload]').click(); return null;");
  ASSERT_TRUE(p.wait_page("main", "return (document.querySelector('[data-testid=upload-account]')?.textContent ?? '').includes('ada@example.com')"));
  shot(p, "upload-dialog");

  // The upload, started with a click, ends with the share link shown and put on the clipboard.
  if (!token)
    GTEST_SKIP() << "no Secret Service for the device token (scripts/test starts gnome-keyring): " << token.error();
  if (!program_on_path("xclip")) GTEST_SKIP() << "xclip is needed to read the clipboard";
  ASSERT_NO_FATAL_FAILURE(click(p, "[data-testid=upload-start]"));
  ASSERT_TRUE(
      p.wait_page("main",
                  "return document.querySelector('[data-testid=upload-dialog]')?.dataset.stage !== 'running' && "
                  "document.querySelector('[data-testid=upload-dialog]')?.dataset.stage !== 'form'",
                  std::chrono::seconds(60)))
      << "the upload did not start or did not end";
  ASSERT_EQ(js(p, "return q('[data-testid=upload-dialog]').dataset.stage;").as_string(), "done")
      << json::write_compact(js(p, "return document.querySelector('[data-testid=upload-error]')?.textContent ?? '';"));
  EXPECT_EQ(js(p, "return q('[data-testid=share-url]').textContent;").as_string(), link);
  EXPECT_FALSE(service.requests_starting("PATCH").empty()) << "the file was not sent";
  const std::string copied_text = "The link is on the clipboard.";
  EXPECT_TRUE(clipboard_holds(link)) << "the clipboard holds: " << clipboard();
  EXPECT_EQ(js(p, "return q('[data-testid=share-url-copied]').textContent;").as_string(), copied_text);
  EXPECT_EQ(js(p, "return q('[data-testid=copy-share-url]').textContent;").as_string(), "Copy");
  shot(p, "upload-done");

  // Another program takes the clipboard; a click on Copy puts the link back on it, and the button
  // says so.
  const fs::path other = dir_ / "other.txt";
  std::ofstream(other) << "something else";
  pid_t owner = spawn({"xclip", "-quiet", "-selection", "clipboard", "-i", other.string()},
                      {{"PATH", std::getenv("PATH")}, {"DISPLAY", desktop_.display()}}, dir_ / "xclip-in.log");
  ASSERT_GT(owner, 0);
  const struct Ends {
    pid_t pid;
    ~Ends() { end_group(pid); }
  } owner_ends{owner};
  EXPECT_TRUE(clipboard_holds("something else")) << "the clipboard holds: " << clipboard();
  ASSERT_NO_FATAL_FAILURE(click(p, "[data-testid=copy-share-url]"));
  EXPECT_TRUE(clipboard_holds(link)) << "after Copy the clipboard holds: " << clipboard();
  EXPECT_TRUE(p.wait_page("main",
                          "return document.querySelector('[data-testid=copy-share-url]')?.textContent === 'Copied'",
                          std::chrono::seconds(5)))
      << "the button says " << js(p, "return q('[data-testid=copy-share-url]').textContent;").as_string();
  EXPECT_EQ(js(p, "return q('[data-testid=share-url-copied]').textContent;").as_string(), copied_text);
  shot(p, "upload-copied");
  (void)platform::keychain::delete_credential(commands::cloud::DEVICE_TOKEN_ACCOUNT);
}

}  // namespace
