// Quorvan's windows among the desktop's, as a person meets them: the real program under the openbox
// window manager on an X server of its own, with and without a compositing manager (xcompmgr), every
// step a real pointer press, drag or click (xdotool). A message window that names no process is
// offered and picked in the window picker, and the picked source's name, short or long, keeps to its
// own place in the recording bar; the editor's title bar moves the window and its edges and
// corners resize it, and the title bar's menus leave nothing behind; the recording bar, the countdown
// and the recording controls show the desktop around what they draw, never black. Screenshots of the
// whole screen go to build/desktop-windows-screenshots.
#include <gtest/gtest.h>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "base/json/value.hpp"
#include "shell/program.hpp"
#include "support/env.hpp"

namespace {

using namespace quorvan;
using namespace quorvan::testing;

// A take as the stop leaves it: a 6 s screen preview (a moving test picture), no sound.
void make_take(const fs::path& project, const fs::path& logs) {
  fs::create_directories(project / "media" / "screen" / "segments");
  fs::create_directories(project / "cursor");
  ASSERT_EQ(run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=6", "-c:v", "libx264",
                 "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "30", "-movflags", "+faststart",
                 (project / "media" / "screen" / "preview.mp4").string()},
                logs / "ffmpeg.log"),
            0);
  std::ofstream(project / "cursor" / "mousemoves.json") << "[]";
  std::ofstream(project / "cursor" / "mouseclicks.json") << "[]";
  std::ofstream(project / "cursor" / "keystrokes.json") << "[]";
  std::ofstream(project / "project.json") << R"({
  "version": 3, "createdAt": "2026-01-01T10:00:00+00:00", "modifiedAt": "2026-01-01T10:00:00+00:00", "appVersion": "0.1.5",
  "recording": {"durationSeconds": 6.0, "originalWidth": 1280, "originalHeight": 720, "recordingScale": 1.0, "fps": 30,
    "sourceName": "Display 1", "sourceType": "display", "sessionStartTimeNs": 1000,
    "trackFirstTimestamps": {"screen": 1000, "webcam": 0, "mic": 0, "cursor": 1000}},
  "media": {"screenSegmentsDir": "media/screen/segments", "screenPreview": "media/screen/preview.mp4", "webcamSegmentsDir": null,
    "webcamPreview": null, "micSegmentsDir": null, "micPreview": null, "cursorDir": "cursor", "inputDir": "cursor"},
  "editing": {"segments": [{"id": "first", "start": 0.0, "end": 6.0}], "zoomKeyframes": [], "masks": [],
    "videoStyle": {"aspectRatio": "auto", "backgroundType": "color", "backgroundValue": "#202830", "backgroundBlur": 0,
      "padding": 8, "borderRadius": 12, "shadowIntensity": 0.75, "shadowAngle": 90, "shadowDistance": 25, "shadowBlur": 20,
      "shadowIsDirectional": false, "deviceFrame": null},
    "cursorSettings": {"enabled": false, "size": 1.5, "smoothing": 0.3, "showClicks": true, "clickEffect": null, "useSpring": true, "spring": null},
    "zoomSettings": null, "webcamSettings": null, "shortcutOverlay": null, "motionBlur": null, "audioSettings": {"enhanceAudio": false},
    "zoomEnabled": false, "playheadPosition": 0.0, "autoZoomConfig": null, "zoomGenerated": false}
})";
}

// The screen's pixels, read from a PNG with ffmpeg.
struct Frame {
  int width = 0, height = 0;
  std::string rgb;
  std::array<int, 3> at(int x, int y) const {
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    auto i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
            static_cast<unsigned char>(rgb[i + 2])};
  }
};

std::string rgb_text(std::array<int, 3> c) {
  return std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]);
}

bool near_colour(std::array<int, 3> got, std::array<int, 3> want, int tolerance = 12) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > tolerance) return false;
  return true;
}

// A rectangle of the screen, in root pixels.
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

struct Desk {
  const char* name;
  bool compositor;
};

// The desktop's own colour: the root window's background, which the test sets.
constexpr std::uint32_t kDesktop = 0x3a6ea5;
constexpr std::array<int, 3> kDesktopRgb = {0x3a, 0x6e, 0xa5};

class DesktopWindows : public ::testing::TestWithParam<Desk> {
 protected:
  void SetUp() override {
    dir_ = make_test_folder("quorvan-dw-");
    if (!fs::exists(fs::path(QUORVAN_BINARY_DIR) / "quorvan")) GTEST_SKIP() << "the quorvan program is not built";
    for (const char* tool : {"xdotool", "ffmpeg", "openbox", "xprop", "xmessage"})
      if (!program_on_path(tool)) GTEST_SKIP() << tool << " is needed";
    if (!can_grab_screen()) GTEST_SKIP() << "ImageMagick's import is needed";
    if (GetParam().compositor && !program_on_path("xcompmgr")) GTEST_SKIP() << "xcompmgr is needed";
    std::string why = desktop_.start(dir_);
    if (!why.empty()) GTEST_SKIP() << why;
    shots_ = fs::path(QUORVAN_BINARY_DIR) / "desktop-windows-screenshots";
    fs::create_directories(shots_);
    projects_ = dir_ / "home" / "Videos" / "Quorvan";
    auto env = tool_env(desktop_.display());
    env["HOME"] = (dir_ / "home").string();
    wm_ = spawn({"openbox", "--sm-disable"}, env, dir_ / "openbox.log");
    ASSERT_GT(wm_, 0);
    bool managed = false;
    for (int i = 0; i < 100 && !managed; ++i) {
      const fs::path out = dir_ / "xprop.out";
      fs::remove(out);
      pid_t xprop = spawn({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, tool_env(desktop_.display()), out);
      managed = wait_exit(xprop, std::chrono::seconds(5)) == 0 && read_all(out).find("window id") != std::string::npos;
      if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(managed) << "openbox did not take the screen";
    // After the window manager, which starts with a black desktop.
    paint_desktop();
    if (GetParam().compositor) {
      compositor_ = spawn({"xcompmgr", "-n"}, tool_env(desktop_.display()), dir_ / "xcompmgr.log");
      bool owned = false;
      for (int i = 0; i < 100 && !owned; ++i) {
        owned = compositor_owns_screen(desktop_.display());
        if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ASSERT_TRUE(owned) << "xcompmgr did not take the screen";
    }
  }
  void TearDown() override {
    if (HasFailure() && program_)
      if (auto st = program_->state())
        for (const auto& l : journal_of(*st)) std::cerr << "journal: " << l << "\n";
    program_.reset();
    for (pid_t helper : helpers_) end_group(helper);
    end_group(compositor_);
    end_group(wm_);
    if (HasFailure())
      for (const auto& e : fs::directory_iterator(dir_))
        if (e.path().extension() == ".log") {
          std::string all = read_all(e.path());
          std::cerr << "---- " << e.path().filename().string() << "\n"
                    << all.substr(all.size() > 6000 ? all.size() - 6000 : 0) << "\n";
        }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The root window's background in the desktop's colour, so that black on the screen is a window's.
  void paint_desktop() {
    xcb_connection_t* c = xcb_connect(desktop_.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXEL, &kDesktop);
    xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
  }
  // Whether a point of a window (its own coordinates) takes the pointer: inside its input shape.
  bool takes_pointer(std::uint32_t xid, int x, int y) {
    xcb_connection_t* c = xcb_connect(desktop_.display().c_str(), nullptr);
    bool inside = false;
    if (!xcb_connection_has_error(c)) {
      if (auto* r = xcb_shape_get_rectangles_reply(c, xcb_shape_get_rectangles(c, xid, XCB_SHAPE_SK_INPUT), nullptr)) {
        const xcb_rectangle_t* rs = xcb_shape_get_rectangles_rectangles(r);
        for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(r); ++i)
          inside = inside || (x >= rs[i].x && y >= rs[i].y && x < rs[i].x + rs[i].width && y < rs[i].y + rs[i].height);
        free(r);
      }
    }
    xcb_disconnect(c);
    return inside;
  }

  Program& launch() {
    std::map<std::string, std::string> env = {{"QUORVAN_SIMULATED_CAMERA", "1"}, {"QUORVAN_LOG", "info"}};
    if (const char* p = std::getenv("PULSE_SERVER")) env["PULSE_SERVER"] = p;
    program_ = std::make_unique<Program>(desktop_, dir_ / "home", dir_ / "run", dir_ / "control.sock",
                                         dir_ / "quorvan.log", env);
    EXPECT_TRUE(program_->wait_ready()) << "the program did not get ready";
    for (const char* label : {"main", "countdown", "webcam-preview", "recording-controls"})
      EXPECT_TRUE(program_->wait_page(label, "return document.body.dataset.ready === 'true'")) << label;
    EXPECT_TRUE(window([](const json::Value& w) { return w.find("visible")->as_bool(); }));
    return *program_;
  }

  json::Value page(const std::string& label, const std::string& js) {
    std::string error;
    auto v = program_->eval(label, kClient + js, &error);
    EXPECT_TRUE(v.has_value()) << error << " in " << label << ": " << js;
    return v.value_or(json::Value());
  }
  bool wait_page(const std::string& label, const std::string& js,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return program_->wait_page(label, kClient + js, limit);
  }
  bool on_page(const std::string& name) {
    return wait_page("main", "return document.body.dataset.page === " + js_string(name));
  }
  // Waits until a window's state (from the shell) satisfies `pred`.
  bool window(const std::function<bool(const json::Value&)>& pred, const std::string& label = "main",
              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return program_->wait_state(
        [&](const json::Value& s) {
          const json::Value* w = window_of(s, label);
          return w && pred(*w);
        },
        limit);
  }
  json::Value window_state(const std::string& label = "main") {
    auto s = program_->state();
    const json::Value* w = s ? window_of(*s, label) : nullptr;
    return w ? *w : json::Value();
  }
  static int num(const json::Value& v, const char* key) {
    const json::Value* e = v.find(key);
    return e && e->is_number() ? static_cast<int>(e->as_number()) : 0;
  }
  // A window's place on the screen.
  Box window_box(const std::string& label = "main") {
    json::Value w = window_state(label);
    return {num(w, "x"), num(w, "y"), num(w, "width"), num(w, "height")};
  }
  // Each page resizes and centres the window: wait (bounded) until its place holds still.
  void settle(const std::string& label = "main") {
    std::string last;
    for (int i = 0; i < 30; ++i) {
      Box b = window_box(label);
      std::string now = std::to_string(b.x) + "," + std::to_string(b.y) + "," + std::to_string(b.width) + "," +
                        std::to_string(b.height);
      if (now == last) return;
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  }
  // An element of a page, on the screen.
  std::optional<Box> element(const std::string& label, const std::string& selector) {
    auto r = page(
        label,
        "const e = document.querySelector(" + js_string(selector) +
            "); if (!e) return null; const b = e.getBoundingClientRect(); return [b.left, b.top, b.width, b.height];");
    if (!r.is_array()) return std::nullopt;
    json::Value w = window_state(label);
    const auto& a = r.as_array();
    return Box{num(w, "x") + num(w, "viewX") + static_cast<int>(a[0].as_number()),
               num(w, "y") + num(w, "viewY") + static_cast<int>(a[1].as_number()), static_cast<int>(a[2].as_number()),
               static_cast<int>(a[3].as_number())};
  }

  bool xdo(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = spawn(argv, tool_env(desktop_.display()), dir_ / "xdotool.log");
    return wait_exit(pid, std::chrono::seconds(15)) == 0;
  }
  bool pointer_to(int x, int y) { return xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y)}); }
  void click(const std::string& label, const std::string& selector) {
    settle(label);
    auto b = element(label, selector);
    ASSERT_TRUE(b) << "no " << selector << " in " << label;
    ASSERT_TRUE(pointer_to(b->x + b->width / 2, b->y + b->height / 2));
    ASSERT_TRUE(xdo({"click", "1"}));
  }
  // Presses at one point, moves the pointer in steps as a hand does, and lets go at another.
  void drag(int x0, int y0, int x1, int y1) {
    ASSERT_TRUE(pointer_to(x0, y0));
    ASSERT_TRUE(xdo({"mousedown", "1"}));
    for (int i = 1; i <= 8; ++i) {
      ASSERT_TRUE(pointer_to(x0 + (x1 - x0) * i / 8, y0 + (y1 - y0) * i / 8));
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(xdo({"mouseup", "1"}));
  }

  // What is wrong with the source's name in the recording bar, "" when nothing is: its box must overlap
  // none of the bar's other controls (the kind buttons before it, the divider and the camera after it,
  // and the rest), and they and the name must keep inside the bar. A name that does not fit is cut to
  // the name's least width or more, never drawn under its neighbours.
  std::string source_name_clashes() {
    const json::Value v = page("main", R"(
      const name = document.querySelector('[data-testid=source-name]');
      if (!name) return 'no source name in the bar';
      const bar = name.closest('.bar'), b = bar.getBoundingClientRect(), n = name.getBoundingClientRect();
      const span = (r) => Math.round(r.left) + '..' + Math.round(r.right);
      const out = [];
      if (n.width < 95.5) out.push('the name is ' + n.width + ' px wide');
      if (n.left < b.left || n.right > b.right) out.push('the name at ' + span(n) + ' leaves the bar at ' + span(b));
      for (const e of bar.querySelectorAll('.segmented, .divider, button, select, .device-empty, .meter')) {
        if (e.closest('.segmented') && !e.classList.contains('segmented')) continue;
        const r = e.getBoundingClientRect();
        if (r.width === 0) continue;
        const what = (e.getAttribute('aria-label') ?? e.dataset.testid ?? e.className) + ' at ' + span(r);
        if (r.left < n.right - 0.5 && n.left < r.right - 0.5) out.push(what + ' overlaps the name at ' + span(n));
        if (r.left < b.left || r.right > b.right) out.push(what + ' leaves the bar at ' + span(b));
      }
      // For the one who reads a failure: the bar's parts, left to right.
      if (out.length)
        out.push('the bar holds ' + [...bar.children].map((e) => e.className + ' ' + span(e.getBoundingClientRect())).join(', '));
      return out.join('; ');)");
    return v.is_string() ? v.as_string() : "the bar did not answer";
  }

  std::string shot_name(const std::string& step) { return std::string(GetParam().name) + "-" + step; }
  // The whole screen as a person sees it, saved beside the other screenshots, and its pixels.
  std::optional<Frame> grab(const std::string& step) {
    const fs::path png = shots_ / (shot_name(step) + ".png");
    fs::remove(png);
    if (grab_root_png(desktop_.display(), png, dir_ / "import.log") != 0) return std::nullopt;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
    pid_t pid = spawn({"ffmpeg", "-v", "error", "-i", png.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                      tool_env(""), dir_ / "ffmpeg.log", p[1], true);
    close(p[1]);
    std::string out;
    char buf[65536];
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      pollfd pf{p[0], POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0) continue;
      ssize_t n = read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    close(p[0]);
    if (wait_exit(pid, std::chrono::seconds(5)) != 0) return std::nullopt;
    if (out.size() != 1920u * 1080u * 3u) return std::nullopt;
    return Frame{1920, 1080, std::move(out)};
  }
  // The screen once `shows` holds for it (what a page draws reaches the screen a moment later), or its
  // last grab.
  std::optional<Frame> grab_when(const std::string& step, const std::function<bool(const Frame&)>& shows,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = Clock::now() + limit;
    std::optional<Frame> f;
    do {
      f = grab(step);
      if (!f || shows(*f)) return f;
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    } while (Clock::now() < until);
    return f;
  }
  // The colour the desktop shows where no window is: the root's own, or under a compositing manager
  // whatever it paints for it.
  std::array<int, 3> desktop_colour(const Frame& f) { return f.at(3, 1076); }

  fs::path dir_, shots_, projects_;
  Desktop desktop_;
  std::unique_ptr<Program> program_;
  pid_t wm_ = -1, compositor_ = -1;
  std::vector<pid_t> helpers_;  // the other programs' windows
};

// xmessage sets no _NET_WM_PID and is smaller than 100 points high: a window of another program all
// the same, which the window picker outlines and a click picks. None of our own windows is offered.
TEST_P(DesktopWindows, AMessageWindowWithoutAProcessIdIsOfferedAndPicked) {
  helpers_.push_back(spawn({"xmessage", "-geometry", "+420+330", "The report is ready"}, tool_env(desktop_.display()),
                           dir_ / "xmessage.log"));
  ASSERT_GT(helpers_.back(), 0);
  ASSERT_TRUE(xdo({"search", "--sync", "--onlyvisible", "--class", "Xmessage"})) << "xmessage did not show";
  launch();
  ASSERT_TRUE(on_page("bar"));
  const std::string find =
      "const l = await c.invoke('get_window_layout'); const w = l.find((e) => e.title === 'xmessage'); return w ? "
      "[w.id, w.x, w.y, w.width, w.height] : null;";
  ASSERT_TRUE(
      wait_page("main", "const l = await c.invoke('get_window_layout'); return l.some((e) => e.title === 'xmessage');"))
      << json::write_compact(page("main", "return await c.invoke('get_window_layout');"));
  const json::Value entry = page("main", find);
  ASSERT_TRUE(entry.is_array());
  const std::string id = entry.as_array()[0].as_string();
  const int cx = static_cast<int>(entry.as_array()[1].as_number() + entry.as_array()[3].as_number() / 2);
  const int cy = static_cast<int>(entry.as_array()[2].as_number() + entry.as_array()[4].as_number() / 2);
  EXPECT_LT(entry.as_array()[4].as_number(), 100) << "the message window is meant to be a small one";
  // Ours are told apart by the window: none of the program's windows is in the layout.
  auto st = program_->state();
  ASSERT_TRUE(st);
  const json::Value layout = page("main", "return (await c.invoke('get_window_layout')).map((e) => e.id);");
  for (const auto& w : st->find("windows")->as_array()) {
    const json::Value* xid = w.find("xid");
    if (!xid) continue;
    for (const auto& e : layout.as_array()) {
      EXPECT_NE(e.as_string(), "window:" + std::to_string(xid->as_uint()) + ":0") << w.find("label")->as_string();
    }
  }

  click("main", "[data-kind=window]");
  ASSERT_TRUE(program_->wait_state([](const json::Value& s) { return window_of(s, "window-overlay-0") != nullptr; }));
  ASSERT_TRUE(wait_page("window-overlay-0", "return document.querySelector('[data-testid=window-picker]') !== null"));
  ASSERT_TRUE(pointer_to(cx - 5, cy));
  ASSERT_TRUE(pointer_to(cx, cy));
  ASSERT_TRUE(wait_page("window-overlay-0", "return document.body.dataset.hover === " + js_string(id),
                        std::chrono::seconds(10)))
      << "the picker outlines " << json::write_compact(page("window-overlay-0", "return document.body.dataset.hover;"));
  const std::string name =
      page("window-overlay-0", "return document.querySelector('[data-testid=window-name]').textContent;").as_string();
  EXPECT_EQ(name, "Xmessage - xmessage");
  // The outline shows on the screen around the message window (the pick colour on its edge).
  const int top = static_cast<int>(entry.as_array()[2].as_number());
  auto outlined = [&](const Frame& f) { return near_colour(f.at(cx, top + 1), {0x6d, 0x7c, 0xff}, 60); };
  auto shot = grab_when("picker-over-xmessage", outlined);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(outlined(*shot)) << "no outline on the screen: " << rgb_text(shot->at(cx, top + 1));
  ASSERT_TRUE(xdo({"click", "1"}));
  ASSERT_TRUE(program_->wait_state([](const json::Value& s) { return window_of(s, "window-overlay-0") == nullptr; }))
      << "the click picked nothing";
  EXPECT_TRUE(wait_page("main", "return document.querySelector('[data-testid=source-name]')?.textContent === " +
                                    js_string(name)))
      << page("main", "return document.querySelector('[data-testid=source-name]')?.textContent ?? null;").as_string();
  EXPECT_TRUE(
      wait_page("main", "return document.querySelector('[data-kind=window]').getAttribute('aria-checked') === 'true'"));
  EXPECT_EQ(source_name_clashes(), "") << "with " << name;

  // A window of a long title: its name is cut in the bar, beside the other controls, not under them,
  // and the name's title holds it whole.
  const std::string long_title = "Quarterly report draft - a window title far too long for the recording bar";
  helpers_.push_back(spawn({"xmessage", "-title", long_title, "-geometry", "+900+620", "The draft is ready"},
                           tool_env(desktop_.display()), dir_ / "xmessage-long.log"));
  ASSERT_GT(helpers_.back(), 0);
  const std::string find_long =
      "const l = await c.invoke('get_window_layout'); const w = l.find((e) => e.title === " + js_string(long_title) +
      "); return w ? [w.id, w.x, w.y, w.width, w.height] : null;";
  ASSERT_TRUE(wait_page("main", "return (await (async () => { " + find_long + " })()) !== null;"))
      << json::write_compact(page("main", "return await c.invoke('get_window_layout');"));
  const json::Value long_entry = page("main", find_long);
  ASSERT_TRUE(long_entry.is_array());
  const auto& le = long_entry.as_array();
  const int lx = static_cast<int>(le[1].as_number() + le[3].as_number() / 2);
  const int ly = static_cast<int>(le[2].as_number() + le[4].as_number() / 2);
  click("main", "[data-kind=window]");
  ASSERT_TRUE(wait_page("window-overlay-0", "return document.querySelector('[data-testid=window-picker]') !== null"));
  ASSERT_TRUE(pointer_to(lx - 5, ly));
  ASSERT_TRUE(pointer_to(lx, ly));
  ASSERT_TRUE(wait_page("window-overlay-0", "return document.body.dataset.hover === " + js_string(le[0].as_string()),
                        std::chrono::seconds(10)));
  const std::string long_name =
      page("window-overlay-0", "return document.querySelector('[data-testid=window-name]').textContent;").as_string();
  ASSERT_TRUE(xdo({"click", "1"}));
  ASSERT_TRUE(wait_page("main", "return document.querySelector('[data-testid=source-name]')?.textContent === " +
                                    js_string(long_name)));
  EXPECT_EQ(page("main",
                 "const e = document.querySelector('[data-testid=source-name]');"
                 "return [e.scrollWidth > e.clientWidth, e.title];"),
            json::Value(json::Array{json::Value(true), json::Value(long_name)}))
      << "the long name is not cut, or its title does not hold it whole";
  EXPECT_EQ(source_name_clashes(), "") << "with " << long_name;
  grab("bar-long-window-name");
}

// The override-redirect windows (menus) mapped now, as boxes on the screen.
std::vector<Box> popups(const std::string& display) {
  std::vector<Box> out;
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return out;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  if (auto* t = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr)) {
    const xcb_window_t* kids = xcb_query_tree_children(t);
    for (int i = 0; i < xcb_query_tree_children_length(t); ++i) {
      auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr);
      auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, kids[i]), nullptr);
      if (a && g && a->override_redirect && a->map_state == XCB_MAP_STATE_VIEWABLE && g->width > 20 && g->height > 20)
        out.push_back({g->x, g->y, g->width, g->height});
      free(a);
      free(g);
    }
    free(t);
  }
  xcb_disconnect(c);
  return out;
}

// The editor's title bar, as a person uses it: a drag on its empty part moves the window, drags on
// an edge and a corner resize it, and once a menu of the title bar has been open and closed the
// screen beneath shows what it showed before (no black rectangle stays over the header or the
// preview).
TEST_P(DesktopWindows, TheEditorsTitleBarMovesTheWindowAndItsEdgesResizeIt) {
  make_take(projects_ / "Display 2026-01-01 10.00", dir_);
  launch();
  ASSERT_TRUE(on_page("bar"));
  click("main", "[data-testid=open-library]");
  ASSERT_TRUE(on_page("library"));
  ASSERT_TRUE(wait_page("main", "return document.querySelectorAll('[data-testid=open-project]').length === 1"));
  click("main", "[data-testid=open-project]");
  ASSERT_TRUE(on_page("editor"));
  ASSERT_TRUE(wait_page("main", "return !!window.__qvEditor && window.__qvEditor.engine.media.screen.readyState >= 2",
                        std::chrono::seconds(60)))
      << "the editor did not load the take";
  ASSERT_TRUE(window(
      [](const json::Value& w) { return w.find("editorChrome")->as_bool() && w.find("titleBar") && w.find("menus"); }));
  settle();
  grab("editor");

  // Moved by its title bar: a press on the bar beside the menus, a drag, a release.
  json::Value w = window_state();
  const Box before = window_box();
  const json::Value& bar = *w.find("titleBar");
  const int menus_end = [&] {
    int end = 0;
    for (const auto& m : w.find("menus")->as_array()) end = std::max(end, num(m, "x") + num(m, "width"));
    return end;
  }();
  const int px = before.x + std::max(menus_end + 80, num(bar, "x") + num(bar, "width") / 2);
  const int py = before.y + num(bar, "y") + num(bar, "height") / 2;
  ASSERT_LT(px, before.x + num(bar, "x") + num(bar, "width") - 20) << "no empty part of the title bar to press on";
  drag(px, py, px - 160, py + 90);
  EXPECT_TRUE(window([&](const json::Value& s) {
    return std::abs(num(s, "x") - (before.x - 160)) <= 3 && std::abs(num(s, "y") - (before.y + 90)) <= 3;
  })) << "the window stayed at "
      << num(window_state(), "x") << "," << num(window_state(), "y") << " (from " << before.x << "," << before.y << ")";
  grab("editor-moved");

  // Resized by its right edge, then by its top-left corner.
  Box moved = window_box();
  drag(moved.x + moved.width - 2, moved.y + moved.height / 2, moved.x + moved.width - 122, moved.y + moved.height / 2);
  EXPECT_TRUE(window([&](const json::Value& s) {
    return std::abs(num(s, "width") - (moved.width - 120)) <= 3 && num(s, "height") == moved.height &&
           num(s, "x") == moved.x;
  })) << "the right edge left the window "
      << num(window_state(), "width") << " wide (from " << moved.width << ")";
  moved = window_box();
  drag(moved.x + 2, moved.y + 2, moved.x - 58, moved.y - 48);
  EXPECT_TRUE(window([&](const json::Value& s) {
    return std::abs(num(s, "width") - (moved.width + 60)) <= 3 &&
           std::abs(num(s, "height") - (moved.height + 50)) <= 3 && std::abs(num(s, "x") - (moved.x - 60)) <= 3 &&
           std::abs(num(s, "y") - (moved.y - 50)) <= 3;
  })) << "the corner left the window at "
      << json::write_compact(window_state()) << " (from " << moved.x << "," << moved.y << " " << moved.width << "x"
      << moved.height << ")";
  settle();
  grab("editor-resized");

  // A menu of the title bar opened and closed again: the screen beneath is as it was.
  w = window_state();
  const Box win = window_box();
  const json::Value& file = w.find("menus")->as_array().front();
  auto before_menu = grab("editor-before-menu");
  ASSERT_TRUE(before_menu);
  ASSERT_TRUE(
      pointer_to(win.x + num(file, "x") + num(file, "width") / 2, win.y + num(file, "y") + num(file, "height") / 2));
  ASSERT_TRUE(xdo({"click", "1"}));
  std::vector<Box> open;
  for (int i = 0; i < 50 && open.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    open = popups(desktop_.display());
  }
  ASSERT_FALSE(open.empty()) << "the menu did not open";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  grab("editor-menu-open");
  ASSERT_TRUE(xdo({"key", "Escape"}));
  for (int i = 0; i < 50 && !popups(desktop_.display()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(popups(desktop_.display()).empty()) << "the menu did not close";
  // The pointer away from the title bar, so that nothing is highlighted where the menu was.
  ASSERT_TRUE(pointer_to(win.x + win.width / 2, win.y + win.height + 40 < 1080 ? win.y + win.height + 40 : 1070));
  const Box m = open.front();
  auto same_as_before = [&](const Frame& f) {
    int differ = 0, total = 0;
    for (int y = m.y + 2; y < m.y + m.height - 2; y += 4)
      for (int x = m.x + 2; x < m.x + m.width - 2; x += 4) {
        if (x < win.x || y < win.y || x >= win.x + win.width || y >= win.y + win.height) continue;
        ++total;
        if (!near_colour(f.at(x, y), before_menu->at(x, y), 24)) ++differ;
      }
    return total > 0 && differ * 50 < total;
  };
  auto after = grab_when("editor-menu-closed", same_as_before, std::chrono::seconds(6));
  ASSERT_TRUE(after);
  int black = 0, total = 0;
  for (int y = m.y + 2; y < m.y + m.height - 2; y += 4)
    for (int x = m.x + 2; x < m.x + m.width - 2; x += 4) {
      if (x < win.x || y < win.y || x >= win.x + win.width || y >= win.y + win.height) continue;
      ++total;
      if (near_colour(after->at(x, y), {0, 0, 0}, 3) && !near_colour(before_menu->at(x, y), {0, 0, 0}, 3)) ++black;
    }
  EXPECT_TRUE(same_as_before(*after)) << black << " of " << total << " points where the menu was turned black";
}

// Around what the recording bar, the countdown and the recording controls draw the desktop shows,
// not black, on a screen with a compositing manager and on one without; and a press there is not
// taken by them (their input shapes keep to what they draw).
TEST_P(DesktopWindows, TheBarTheCountdownAndTheControlsShowTheDesktopAroundThem) {
  launch();
  ASSERT_TRUE(on_page("bar"));
  settle();
  const bool alpha = window_state().find("rgbaVisual")->as_bool();
  EXPECT_EQ(alpha, GetParam().compositor)
      << "a see-through window has a visual with alpha exactly under a compositing manager";

  // A window's clear parts (points of the window outside what its page draws) show the desktop; its
  // drawn parts do not; a corner, clear of them, takes no press. Under a compositing manager the soft
  // shadows show around the drawn parts (the alpha path): the points near them are not looked at.
  const int margin = GetParam().compositor ? 40 : 2;
  // `beneath`: another window of ours that shows through (the bar under the countdown) is left out.
  // `brief`: the window shows for a moment only (the countdown's three seconds, in which a busy
  // machine may not draw its page yet): its shapes are read at once, and its drawn parts need only
  // be the window's (not the desktop), drawn or not.
  auto check = [&](const std::string& label, const std::vector<std::string>& drawn, const std::string& step,
                   std::optional<Box> beneath = std::nullopt, bool brief = false) {
    SCOPED_TRACE(label);
    const Box win = window_box(label);
    std::vector<Box> boxes;
    for (const auto& selector : drawn) {
      const auto box = element(label, selector);
      ASSERT_TRUE(box) << selector;
      boxes.push_back(*box);
    }
    std::vector<std::pair<int, int>> clear;
    for (int y = win.y + 2; y < win.y + win.height - 2; y += 6)
      for (int x = win.x + 2; x < win.x + win.width - 2; x += 6) {
        bool near = false;
        for (const Box& d : boxes)
          near = near ||
                 (x >= d.x - margin && y >= d.y - margin && x < d.x + d.width + margin && y < d.y + d.height + margin);
        if (beneath && x >= beneath->x && y >= beneath->y && x < beneath->x + beneath->width && y < beneath->y + beneath->height)
          near = true;
        if (!near) clear.emplace_back(x, y);
      }
    if (!GetParam().compositor) {
      ASSERT_FALSE(clear.empty());
    }
    // Once the drawn parts have reached the screen (the countdown shows for three seconds only).
    // A drawn part has reached the screen: not the desktop at its centre, and its text or controls
    // (something bright) in it, not only the black of a window that has not drawn yet.
    auto painted = [&](const Box& d, const Frame& f) {
      if (near_colour(f.at(d.x + d.width / 2, d.y + d.height / 2), desktop_colour(f))) return false;
      for (int y = d.y + 2; y < d.y + d.height - 2; y += 2)
        for (int x = d.x + 2; x < d.x + d.width - 2; x += 3)
          if (auto c = f.at(x, y); std::max({c[0], c[1], c[2]}) > 120 && !near_colour(c, desktop_colour(f), 30)) return true;
      return false;
    };
    auto shows = [&](const Frame& f) {
      for (const Box& d : boxes)
        if (!painted(d, f)) return false;
      return true;
    };
    const std::uint32_t xid = static_cast<std::uint32_t>(window_state(label).find("xid")->as_uint());
    // The input shape follows the page within a tenth of a second of a change (on a busy machine a
    // little later): a window just shown, as the countdown, gets it a moment after its page draws.
    auto input_shaped = [&] {
      for (const Box& d : boxes)
        if (!takes_pointer(xid, d.x - win.x + d.width / 2, d.y - win.y + d.height / 2)) return false;
      return !takes_pointer(xid, 1, 1);
    };
    for (const auto until = Clock::now() + std::chrono::seconds(2); !input_shaped() && Clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const Box& d : boxes) {
      EXPECT_TRUE(takes_pointer(xid, d.x - win.x + d.width / 2, d.y - win.y + d.height / 2)) << "a drawn part takes no press";
    }
    EXPECT_FALSE(takes_pointer(xid, 1, 1)) << "a clear corner takes presses";
    auto f = brief ? grab(step) : grab_when(step, shows, std::chrono::seconds(40));
    for (const Box& d : boxes)
      std::cerr << label << ": drawn part at " << d.x << "," << d.y << " " << d.width << "x" << d.height << " in the window at " << win.x << ","
                << win.y << " " << win.width << "x" << win.height << "\n";
    ASSERT_TRUE(f);
    if (!GetParam().compositor) {
      EXPECT_TRUE(near_colour(desktop_colour(*f), kDesktopRgb)) << rgb_text(desktop_colour(*f));
    }
    int black = 0, other = 0;
    std::string first;
    for (auto [x, y] : clear) {
      if (near_colour(f->at(x, y), desktop_colour(*f))) continue;
      if (near_colour(f->at(x, y), {0, 0, 0}, 10)) ++black;
      else ++other;
      if (first.empty()) first = std::to_string(x) + "," + std::to_string(y) + ": " + rgb_text(f->at(x, y));
    }
    EXPECT_EQ(black + other, 0) << black << " black and " << other << " other points of " << clear.size()
                                << " around the drawn parts, the first at " << first;
    for (const Box& d : boxes) {
      const auto centre = f->at(d.x + d.width / 2, d.y + d.height / 2);
      if (brief) {
        EXPECT_TRUE(GetParam().compositor || !near_colour(centre, desktop_colour(*f))) << "a drawn part is cut away";
      } else {
        EXPECT_TRUE(painted(d, *f)) << "a drawn part does not show: " << rgb_text(centre);
      }
    }
  };

  // With the display picked its short name sits whole between the kind buttons and the divider.
  ASSERT_TRUE(
      wait_page("main", "return document.querySelector('[data-testid=source-name]')?.textContent === 'Main Display'"));
  EXPECT_EQ(source_name_clashes(), "");
  EXPECT_EQ(
      page("main",
           "const e = document.querySelector('[data-testid=source-name]'); return e.scrollWidth <= e.clientWidth;"),
      json::Value(true))
      << "a short name is cut";
  check("main", {".bar"}, "bar");
  click("main", "[data-testid=record]");
  ASSERT_TRUE(window([](const json::Value& w) { return w.find("visible")->as_bool(); }, "countdown"));
  ASSERT_TRUE(wait_page("countdown", "return document.querySelector('.countdown-dial') !== null"));
  check("countdown", {".countdown-dial", ".countdown-cancel"}, "countdown", window_box("main"), true);
  ASSERT_TRUE(window([](const json::Value& w) { return w.find("visible")->as_bool(); }, "recording-controls",
                     std::chrono::seconds(30)))
      << "the recording did not start";
  settle("recording-controls");
  check("recording-controls", {".controls"}, "recording-controls");
  // The stop turns the bar into the library: its Edit takes a press as soon as the page shows it (the
  // window once kept the bar's input shape for some tenths of a second, and a click on Edit went past
  // it), and a click on it opens the editor. The page notes when Edit appears and when it is shown
  // (the main window is hidden while recording).
  page("main", R"(window.__qvEditShown = null; window.__qvPageShown = null;
    new MutationObserver(() => { window.__qvEditShown ??= document.querySelector('[data-testid=open-project]') ? performance.now() : null; })
      .observe(document.body, { subtree: true, childList: true, attributes: true });
    document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') window.__qvPageShown = performance.now(); });
    return null;)");
  click("recording-controls", "[data-testid=stop]");
  ASSERT_TRUE(wait_page("main", "return document.body.dataset.page === 'library'", std::chrono::seconds(90)));
  ASSERT_TRUE(wait_page("main", "return window.__qvEditShown !== null", std::chrono::seconds(30)));
  const auto edit = element("main", "[data-testid=open-project]");
  ASSERT_TRUE(edit);
  const Box win = window_box("main");
  const auto xid = static_cast<std::uint32_t>(window_state("main").find("xid")->as_uint());
  // How long (page time) since Edit showed: the time it took presses is at most that at the first look
  // that finds them taken.
  const std::string since = "return performance.now() - Math.max(window.__qvEditShown, window.__qvPageShown ?? 0);";
  double after_ms = page("main", since).as_number();
  const double first_look_ms = after_ms;
  int looks = 0;
  bool takes = false;
  for (const auto until = Clock::now() + std::chrono::seconds(3); !takes && Clock::now() < until;) {
    takes = takes_pointer(xid, edit->x - win.x + edit->width / 2, edit->y - win.y + edit->height / 2);
    ++looks;
    if (!takes) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      after_ms = page("main", since).as_number();
    }
  }
  EXPECT_TRUE(takes) << "the library's Edit takes no press";
  // Found not yet taken at a look, it is taken within a frame, the measure and the way to the X server
  // (and a look, an ask of the page, on top); taken at the first look, it was taken by then.
  if (looks > 1) {
    EXPECT_LT(after_ms, 150 * time_scale()) << "Edit took presses only some " << after_ms
                                            << " ms after it showed (the first look at " << first_look_ms << " ms)";
  }
  click("main", "[data-testid=open-project]");
  EXPECT_TRUE(wait_page("main", "return document.body.dataset.page === 'editor'", std::chrono::seconds(10)))
      << "a click on Edit did not open the editor";
}

INSTANTIATE_TEST_SUITE_P(Desks, DesktopWindows,
                         ::testing::Values(Desk{"openbox", false}, Desk{"openbox-xcompmgr", true}),
                         [](const auto& info) {
                           return std::string(info.param.compositor ? "WithCompositor" : "WithoutCompositor");
                         });

}  // namespace
