// The recording flow without a terminal: the real program on an X server of its own, the simulated
// camera and the PulseAudio sine microphone, the mouse and keys pressed with xdotool. Each view saves
// a screenshot under the build folder ("frontend-screenshots").
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "display/test_windows.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "shell/program.hpp"
#include "support/private_pulse.hpp"
#include "support/wayland_session.hpp"
#include "types/manifest.hpp"

namespace {

using namespace quorvan;
using namespace quorvan::testing;

// ---- small helpers ----

// Runs a program to its end (at most `limit`); its standard output, or none when it failed.
std::optional<std::string> run_output(const std::vector<std::string>& argv, const fs::path& log,
                                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = spawn(argv, {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}}, log, p[1], false);
  close(p[1]);
  std::string out;
  char buf[65536];
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    pollfd pf{p[0], POLLIN, 0};
    if (poll(&pf, 1, 100) <= 0) {
      if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        // drain what is left
        while (true) {
          ssize_t n = read(p[0], buf, sizeof buf);
          if (n <= 0) break;
          out.append(buf, static_cast<std::size_t>(n));
        }
        break;
      }
      continue;
    }
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(p[0]);
  if (pid > 0) {
    auto st = wait_exit(pid, std::chrono::seconds(5));
    if (!st) {
      kill(pid, SIGKILL);
      wait_exit(pid, std::chrono::seconds(5));
      return std::nullopt;
    }
    if (*st != 0) return std::nullopt;
  }
  return out;
}

std::optional<double> probe_duration(const fs::path& file, const fs::path& log) {
  auto out = run_output({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", file.string()}, log);
  if (!out) return std::nullopt;
  try {
    return std::stod(*out);
  } catch (...) {
    return std::nullopt;
  }
}

struct Frame {
  int width = 0, height = 0;
  std::string rgb;
  std::array<int, 3> at(int x, int y) const {
    auto i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]), static_cast<unsigned char>(rgb[i + 2])};
  }
};

std::optional<std::pair<int, int>> probe_size(const fs::path& file, const fs::path& log) {
  auto out = run_output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=p=0:s=x", file.string()}, log);
  int w = 0, h = 0;
  if (!out || std::sscanf(out->c_str(), "%dx%d", &w, &h) != 2) return std::nullopt;
  return std::pair{w, h};
}

std::optional<Frame> frame_at(const fs::path& file, double seconds, const fs::path& log) {
  auto size = probe_size(file, log);
  if (!size) return std::nullopt;
  auto out = run_output({"ffmpeg", "-v", "error", "-ss", std::to_string(seconds), "-i", file.string(), "-frames:v", "1", "-f", "rawvideo",
                         "-pix_fmt", "rgb24", "-"},
                        log);
  if (!out || out->size() != static_cast<std::size_t>(size->first) * size->second * 3) return std::nullopt;
  return Frame{size->first, size->second, std::move(*out)};
}

bool near_colour(std::array<int, 3> got, std::array<int, 3> want, int tolerance = 40) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > tolerance) return false;
  return true;
}

std::vector<fs::path> project_dirs(const fs::path& projects) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(projects, ec)) return out;
  for (const auto& e : fs::directory_iterator(projects, ec))
    if (e.is_directory()) out.push_back(e.path());
  return out;
}

// What the editor's players are at, for a failure to tell why the take did not load or play.
const char* kPlayerState = R"(
  const e = window.__qvEditor?.engine;
  const at = (v) => v ? { ready: v.readyState, network: v.networkState, error: v.error?.code ?? null, time: v.currentTime,
                         seeking: v.seeking, paused: v.paused } : null;
  return { page: document.body.dataset.page, editor: !!e, screen: at(e?.media.screen ?? document.querySelector('video')), spare: at(e?.media.spare),
           playing: e?.playing ?? null, soundReady: e?.soundReady ?? null, soundStarts: e?.soundStarts ?? null,
           notes: [...document.querySelectorAll('.preview-loading, [data-testid=notice]')].map((n) => n.textContent) };)";

class RecordingFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_test_folder("quorvan-fe-");
    if (!fs::exists(fs::path(QUORVAN_BINARY_DIR) / "quorvan")) GTEST_SKIP() << "the quorvan program is not built";
    for (const char* tool : {"xdotool", "ffprobe", "ffmpeg"})
      if (!program_on_path(tool)) GTEST_SKIP() << tool << " is needed";
    std::string why = desktop_.start(dir_);
    if (!why.empty()) GTEST_SKIP() << why;
    shots_ = fs::path(QUORVAN_BINARY_DIR) / "frontend-screenshots";
    fs::create_directories(shots_);
    projects_ = dir_ / "home" / "Videos" / "Quorvan";
  }
  void TearDown() override {
    if (HasFailure() && program_)
      if (auto st = program_->state())
        for (const auto& l : journal_of(*st)) std::cerr << "journal: " << l << "\n";
    windows_.reset();
    if (compositor_ > 0) end_group(compositor_);
    program_.reset();
    if (wm_ > 0) end_group(wm_);
    if (HasFailure()) {
      for (const auto& e : fs::directory_iterator(dir_))
        if (e.path().extension() == ".log") {
          std::string all = read_all(e.path());
          std::cerr << "---- " << e.path().filename().string() << "\n" << all.substr(all.size() > 8000 ? all.size() - 8000 : 0) << "\n";
        }
    }
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::map<std::string, std::string> base_env() {
    std::map<std::string, std::string> env = {{"QUORVAN_SIMULATED_CAMERA", "1"}, {"QUORVAN_LOG", "info"}};
    if (const char* p = std::getenv("PULSE_SERVER")) env["PULSE_SERVER"] = p;
    return env;
  }

  Program& launch(std::map<std::string, std::string> extra = {}) {
    auto env = base_env();
    for (auto& [k, v] : extra) env[k] = v;
    program_ = std::make_unique<Program>(desktop_, dir_ / "home", dir_ / "run", dir_ / "control.sock", dir_ / "quorvan.log", env);
    Program& p = *program_;
    EXPECT_TRUE(p.wait_ready()) << "the program did not get ready";
    for (const char* label : {"main", "countdown", "webcam-preview", "recording-controls"})
      EXPECT_TRUE(p.wait_page(label, "return document.body.dataset.ready === 'true'")) << label;
    EXPECT_TRUE(visible("main"));
    return p;
  }

  json::Value page(const std::string& label, const std::string& js) {
    std::string error;
    auto v = program_->eval(label, kClient + js, &error);
    EXPECT_TRUE(v.has_value()) << error << " in " << label << ": " << js;
    return v.value_or(json::Value());
  }
  bool wait_page(const std::string& label, const std::string& js, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return program_->wait_page(label, kClient + js, limit);
  }
  std::string text(const std::string& label, const std::string& selector) {
    auto v = page(label, "const e = document.querySelector(" + json::write_compact(json::Value(selector)) + "); return e ? e.textContent : null;");
    return v.is_string() ? v.as_string() : "";
  }

  bool visible(const std::string& label, bool want = true, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return program_->wait_state(
        [&](const json::Value& s) {
          const json::Value* w = window_of(s, label);
          if (!w) return !want;
          return w->find("visible")->as_bool() == want;
        },
        limit);
  }
  bool exists(const std::string& label, bool want = true) {
    return program_->wait_state([&](const json::Value& s) { return (window_of(s, label) != nullptr) == want; });
  }

  // xdotool against our X server.
  bool xdo(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = spawn(argv, {{"PATH", std::getenv("PATH")}, {"DISPLAY", desktop_.display()}}, dir_ / "xdotool.log");
    return wait_exit(pid, std::chrono::seconds(15)) == 0;
  }
  // The screen position of an element's centre (or of a point inside it, as fractions).
  std::optional<std::pair<int, int>> where(const std::string& label, const std::string& selector, double fx = 0.5, double fy = 0.5) {
    auto r = page(label, "const e = document.querySelector(" + json::write_compact(json::Value(selector)) +
                             "); if (!e) return null; const b = e.getBoundingClientRect(); return [b.left + b.width * " +
                             std::to_string(fx) + ", b.top + b.height * " + std::to_string(fy) + "];");
    if (!r.is_array()) return std::nullopt;
    auto s = program_->state();
    const json::Value* w = s ? window_of(*s, label) : nullptr;
    if (!w) return std::nullopt;
    // The page starts below the editor's title bar, where the window has one.
    auto view = [&](const char* k) { return w->find(k) && w->find(k)->is_number() ? w->find(k)->as_number() : 0.0; };
    int x = static_cast<int>(w->find("x")->as_number() + view("viewX") + r.as_array()[0].as_number());
    int y = static_cast<int>(w->find("y")->as_number() + view("viewY") + r.as_array()[1].as_number());
    return std::pair{x, y};
  }
  void click(const std::string& label, const std::string& selector, double fx = 0.5, double fy = 0.5) {
    // Where the control stands still, as a person clicks it: a window the window manager still moves
    // or resizes (the bar becoming the library), or a list still laid out, is waited for a moment.
    auto at = where(label, selector, fx, fy);
    for (const auto until = Clock::now() + std::chrono::seconds(3); at && Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      auto again = where(label, selector, fx, fy);
      if (again == at) break;
      at = again;
    }
    ASSERT_TRUE(at) << selector << " in " << label;
    ASSERT_TRUE(xdo({"mousemove", "--sync", std::to_string(at->first), std::to_string(at->second)}));
    ASSERT_TRUE(xdo({"click", "1"}));
  }
  void key(const std::string& k) { ASSERT_TRUE(xdo({"key", k})); }

  // A snapshot of one window's page, as a person would see it.
  void shot(const std::string& label, const std::string& name) {
    fs::path png = shots_ / (name + ".png");
    fs::remove(png);
    std::optional<json::Value> r;
    for (int attempt = 0; attempt < 5 && !r; ++attempt) {
      page(label, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
      r = program_->op("snapshot", {{"label", json::Value(label)}, {"path", json::Value(png.string())}}, std::chrono::seconds(6));
    }
    EXPECT_TRUE(r && fs::exists(png)) << name;
  }
  // The whole screen.
  void screen_shot(const std::string& name) {
    if (!can_grab_screen()) return;
    fs::path png = shots_ / (name + ".png");
    EXPECT_EQ(grab_root_png(desktop_.display(), png, dir_ / "import.log"), 0);
  }

  void use_sine_microphone() {
    // The sine source is the microphone of the test services; pick it the way a person does, in
    // the bar's list, when it is not the first entry.
    auto v = page("main", R"(
      const sel = document.querySelector('select[aria-label="Microphone"]');
      if (!sel) return 'no list';
      const opt = [...sel.options].find((o) => o.value === 'test_sine');
      if (!opt) return 'no sine';
      if (sel.value !== 'test_sine') { sel.value = 'test_sine'; sel.dispatchEvent(new Event('change', {bubbles: true})); }
      return sel.value;)");
    if (v.is_string() && v.as_string() != "test_sine") GTEST_SKIP() << "no sine microphone: " << v.as_string();
  }

  // Runs a program against our X server to its end (at most `limit`); its exit status.
  std::optional<int> run_x(const std::vector<std::string>& argv, const fs::path& log, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    pid_t pid = spawn(argv, {{"PATH", std::getenv("PATH")}, {"DISPLAY", desktop_.display()}, {"HOME", (dir_ / "home").string()}}, log);
    if (pid <= 0) return std::nullopt;
    auto st = wait_exit(pid, limit);
    if (!st) end_group(pid);
    return st;
  }

  // A window manager, as on a person's desktop: it places, raises and focuses the windows. Empty when
  // it runs, else why not.
  std::string start_window_manager() {
    if (!program_on_path("openbox")) return "openbox is needed";
    if (!program_on_path("xprop")) return "xprop is needed";
    fs::create_directories(dir_ / "home");
    wm_ = spawn({"openbox", "--sm-disable"}, {{"PATH", std::getenv("PATH")}, {"DISPLAY", desktop_.display()}, {"HOME", (dir_ / "home").string()}},
                dir_ / "openbox.log");
    if (wm_ <= 0) return "openbox did not start";
    // Running once it has said so on the root window.
    const fs::path out = dir_ / "xprop.out";
    for (int i = 0; i < 100; ++i) {
      fs::remove(out);
      if (run_x({"xprop", "-root", "-notype", "_NET_SUPPORTING_WM_CHECK"}, out) == 0 && read_all(out).find("window id") != std::string::npos) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "openbox did not take the screen";
  }

  // The whole screen as a person sees it: saved as a PNG beside the other screenshots, and its pixels.
  std::optional<Frame> grab_screen(const std::string& name) {
    if (!can_grab_screen()) return std::nullopt;
    const fs::path png = shots_ / (name + ".png");
    fs::remove(png);
    if (grab_root_png(desktop_.display(), png, dir_ / "import.log") != 0) return std::nullopt;
    return frame_at(png, 0, dir_ / "ffmpeg.log");
  }
  // The screen once `shows` holds for it, or its last grab when that did not happen within `limit`.
  // What a window's page draws reaches the screen a frame or more after the page has it, and much
  // later on a busy machine: a single grab right after the page's state would race the drawing.
  std::optional<Frame> grab_screen_when(const std::string& name, const std::function<bool(const Frame&)>& shows,
                                        std::chrono::milliseconds limit = std::chrono::seconds(45)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::optional<Frame> f;
    do {
      f = grab_screen(name);
      if (!f || shows(*f)) return f;
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    } while (std::chrono::steady_clock::now() < until);
    return f;
  }

  bool journal_has(const std::string& line) {
    auto st = program_->state();
    if (!st) return false;
    for (const auto& l : journal_of(*st))
      if (l == line) return true;
    return false;
  }

  // A compositing manager, running once it has taken the screen (windows made before that get no
  // visual with alpha).
  bool start_compositor() {
    if (!program_on_path("xcompmgr")) return false;
    compositor_ = spawn({"xcompmgr", "-n"}, {{"PATH", std::getenv("PATH")}, {"DISPLAY", desktop_.display()}}, dir_ / "xcompmgr.log");
    if (compositor_ <= 0) return false;
    for (int i = 0; i < 100; ++i) {
      if (compositor_owns_screen(desktop_.display())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // A tooltip near a point of the screen: a mapped override-redirect window (x, y, width, height).
  std::optional<std::array<int, 4>> tooltip_near(std::pair<int, int> at) {
    xcb_connection_t* c = xcb_connect(desktop_.display().c_str(), nullptr);
    std::optional<std::array<int, 4>> found;
    if (!xcb_connection_has_error(c)) {
      xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
      if (auto* t = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr)) {
        const xcb_window_t* kids = xcb_query_tree_children(t);
        for (int i = 0; i < xcb_query_tree_children_length(t) && !found; ++i) {
          auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr);
          auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, kids[i]), nullptr);
          if (a && g && a->override_redirect && a->map_state == XCB_MAP_STATE_VIEWABLE && g->width > 40 &&
              g->height > 10 && std::abs(g->y - at.second) < 120 && g->x < at.first + 200 &&
              g->x + g->width > at.first - 200)
            found = std::array<int, 4>{g->x, g->y, g->width, g->height};
          free(a);
          free(g);
        }
        free(t);
      }
    }
    xcb_disconnect(c);
    return found;
  }
  // The tooltip that shows once the pointer rests at `at` (it is moved there by a pixel).
  std::optional<std::array<int, 4>> rest_for_tooltip(std::pair<int, int> at) {
    xdo({"mousemove", "--sync", std::to_string(at.first - 1), std::to_string(at.second)});
    xdo({"mousemove", "--sync", std::to_string(at.first), std::to_string(at.second)});
    std::optional<std::array<int, 4>> tip;
    for (int i = 0; i < 40 && !tip; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      tip = tooltip_near(at);
    }
    return tip;
  }

  // Records until the controls show, lets `seconds` pass, stops with the controls' button.
  fs::path record_and_stop(double seconds) {
    click("main", "[data-testid=record]");
    EXPECT_TRUE(visible("countdown"));
    EXPECT_TRUE(visible("recording-controls", true, std::chrono::seconds(30))) << "the recording did not start";
    EXPECT_FALSE(visible("main", true, std::chrono::milliseconds(300))) << "the bar stays in front while recording";
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    click("recording-controls", "[data-testid=stop]");
    EXPECT_TRUE(wait_page("main", "return document.body.dataset.page === 'library'", std::chrono::seconds(90)))
        << text("main", "[data-testid=notice]");
    auto dirs = project_dirs(projects_);
    EXPECT_EQ(dirs.size(), 1u);
    return dirs.empty() ? fs::path() : dirs.front();
  }

  json::Value manifest_of(const fs::path& project) {
    auto v = json::parse(read_all(project / "project.json"));
    EXPECT_TRUE(v.has_value()) << project;
    return v.value_or(json::Value());
  }

  fs::path dir_, shots_, projects_;
  Desktop desktop_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<TestWindows> windows_;
  pid_t compositor_ = -1;
  pid_t wm_ = -1;
  std::string mounted_;
};

// Whole seconds as the transport shows them: m:ss.
std::string fmt_clock(int s) {
  char b[16];
  std::snprintf(b, sizeof b, "%d:%02d", s / 60, s % 60);
  return b;
}

double num(const json::Value& v, std::initializer_list<const char*> path) {
  const json::Value* at = &v;
  for (const char* k : path) {
    at = at->find(k);
    if (!at) return -1;
  }
  return at->is_number() ? at->as_number() : -1;
}
std::string str(const json::Value& v, std::initializer_list<const char*> path) {
  const json::Value* at = &v;
  for (const char* k : path) {
    at = at->find(k);
    if (!at) return "";
  }
  return at->is_string() ? at->as_string() : "";
}

TEST_F(RecordingFlow, ADisplayWithCameraAndMicrophonePausedOnceEndsUpInTheLibrary) {
  launch();
  use_sine_microphone();
  // Nothing chosen yet: the first camera is taken and remembered.
  ASSERT_TRUE(wait_page("main", "return document.querySelector('[data-testid=camera-toggle]') !== null"));
  shot("main", "recording-bar");
  click("main", "[data-testid=camera-toggle]");
  ASSERT_TRUE(visible("webcam-preview")) << "the bubble shows with the camera on";
  ASSERT_TRUE(wait_page("webcam-preview", "return document.querySelector('[data-testid=webcam-frame]') !== null"));
  shot("webcam-preview", "webcam-bubble");
  auto stored = page("main", "return localStorage.getItem('quorvan:recorder-config');");
  ASSERT_TRUE(stored.is_string());
  EXPECT_NE(stored.as_string().find("\"webcamEnabled\":true"), std::string::npos) << stored.as_string();
  EXPECT_NE(stored.as_string().find("\"micId\":\"test_sine\""), std::string::npos) << stored.as_string();
  // The level meter moves with the sine.
  EXPECT_TRUE(wait_page("main", "return Number(document.querySelector('.meter').dataset.level) > 0", std::chrono::seconds(10)));
  shot("main", "recording-bar-camera-on");

  // The one display is chosen at once: no picker comes.
  click("main", "[data-kind=display]");
  EXPECT_TRUE(wait_page("main", "return document.querySelector('[data-kind=display]').getAttribute('aria-checked') === 'true'"));
  EXPECT_TRUE(wait_page("main", "return document.querySelector('[data-testid=source-name]').textContent === 'Main Display'"));
  EXPECT_TRUE(exists("screen-overlay-0", false));
  EXPECT_TRUE(visible("main"));

  // Record: 3, 2, 1, then the controls.
  click("main", "[data-testid=record]");
  ASSERT_TRUE(visible("countdown"));
  ASSERT_TRUE(wait_page("countdown", "return document.body.dataset.countdown === '3' || document.body.dataset.countdown === '2'"));
  shot("countdown", "countdown");
  ASSERT_TRUE(visible("recording-controls", true, std::chrono::seconds(30))) << text("main", "[data-testid=notice]");
  EXPECT_TRUE(visible("countdown", false));
  EXPECT_TRUE(visible("main", false)) << "the bar gets out of the way";
  // The tray's recording items are on.
  auto st = program_->state();
  ASSERT_TRUE(st);
  const std::string tray = json::write_compact(*st->find("tray"));
  EXPECT_NE(tray.find(R"({"enabled":true,"id":"stop_recording")"), std::string::npos) << tray;
  EXPECT_NE(tray.find(R"({"enabled":true,"id":"pause_resume_recording")"), std::string::npos) << tray;
  ASSERT_TRUE(wait_page("recording-controls", "return Number(document.body.dataset.elapsed) >= 1", std::chrono::seconds(15)));
  shot("recording-controls", "recording-controls");

  // Pause for a second with the controls, resume with the shortcut. The button's tooltip says what
  // it does: "Resume (Ctrl+Shift+P)" once paused, wider than "Pause (Ctrl+Shift+P)".
  auto pause_at = where("recording-controls", "[data-testid=pause]");
  ASSERT_TRUE(pause_at);
  const auto pause_tip = rest_for_tooltip(*pause_at);
  ASSERT_TRUE(xdo({"click", "1"}));
  const auto paused_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_page("recording-controls", "return document.body.dataset.paused === 'true'"));
  EXPECT_EQ(page("recording-controls", "return document.querySelector('[data-testid=pause]').title;"),
            json::Value("Resume (Ctrl+Shift+P)"));
  const auto resume_tip = rest_for_tooltip(*pause_at);
  if (pause_tip && resume_tip) {
    EXPECT_GT((*resume_tip)[2], (*pause_tip)[2]) << "the tooltip after pausing is no wider than Pause's";
  } else {
    ADD_FAILURE() << "no tooltip on the pause button: before " << pause_tip.has_value() << ", after "
                  << resume_tip.has_value();
  }
  shot("recording-controls", "recording-controls-paused");
  // Paused for about 1.2 s, however long the tooltip took.
  std::this_thread::sleep_until(paused_at + std::chrono::milliseconds(1200));
  key("ctrl+shift+p");
  ASSERT_TRUE(wait_page("recording-controls", "return document.body.dataset.paused === 'false'"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Stop from the tray, as the menu would.
  ASSERT_TRUE(program_->op("tray-activate", {{"id", json::Value("stop_recording")}}));
  ASSERT_TRUE(wait_page("main", "return document.body.dataset.page === 'library'", std::chrono::seconds(90)))
      << text("main", "[data-testid=notice]");
  EXPECT_TRUE(visible("main"));
  EXPECT_TRUE(visible("recording-controls", false));
  ASSERT_TRUE(wait_page("main", "return document.querySelector('.project.current') !== null"));
  shot("main", "library-after-recording");

  auto dirs = project_dirs(projects_);
  ASSERT_EQ(dirs.size(), 1u);
  const fs::path project = dirs.front();
  EXPECT_EQ(page("main", "return document.querySelector('.project.current').dataset.path;"), json::Value(project.string()));
  auto m = manifest_of(project);
  const double duration = num(m, {"recording", "durationSeconds"});
  EXPECT_GT(duration, 3.0);
  EXPECT_LT(duration, 40.0);
  EXPECT_EQ(str(m, {"media", "screenPreview"}), "media/screen/preview_muxed.mp4");
  EXPECT_EQ(str(m, {"media", "webcamPreview"}), "media/webcam/preview.mp4");
  EXPECT_EQ(str(m, {"media", "micPreview"}), "media/mic/preview.m4a");
  EXPECT_GT(num(m, {"recording", "trackFirstTimestamps", "screen"}), 0);
  EXPECT_GT(num(m, {"recording", "trackFirstTimestamps", "mic"}), 0);
  // Every preview plays. The sound lasts the take, the muxed preview as long as the picture, and the
  // picture reaches into the last clip (the camera's may end a little early: its frames stop with the
  // camera).
  // The take's length runs from its earliest track's first sample to the stop; the screen's part of it
  // from the screen's first frame (on a busy machine every track may start well after the session).
  const double screen_first = num(m, {"recording", "trackFirstTimestamps", "screen"});
  double earliest = screen_first;
  for (const char* t : {"webcam", "mic", "cursor"}) {
    const double v = num(m, {"recording", "trackFirstTimestamps", t});
    if (v > 0 && v < earliest) earliest = v;
  }
  const double track = duration - (screen_first - earliest) / 1e9;
  std::map<std::string, double> d;
  for (const char* rel : {"media/screen/preview.mp4", "media/screen/preview_muxed.mp4", "media/mic/preview.m4a", "media/webcam/preview.mp4"}) {
    auto v = probe_duration(project / rel, dir_ / "ffprobe.log");
    ASSERT_TRUE(v) << rel;
    d[rel] = *v;
  }
  EXPECT_NEAR(d["media/mic/preview.m4a"], duration, 0.5);
  EXPECT_NEAR(d["media/webcam/preview.mp4"], duration, 1.0);
  EXPECT_NEAR(d["media/screen/preview_muxed.mp4"], d["media/screen/preview.mp4"], 0.15);
  // The picture runs from its first frame to the stop. On a loaded machine the screen track was seen
  // to lose its last frames behind a busy encoder (2.4 s) or to end a little late (0.4 s); within 3 s
  // it is the take's own picture.
  EXPECT_NEAR(d["media/screen/preview.mp4"], track, 3.0);
  // Two clips, cut around the one pause of about 1.2 s.
  const json::Value* segs = m.find("editing")->find("segments");
  ASSERT_TRUE(segs && segs->is_array());
  ASSERT_EQ(segs->as_array().size(), 2u) << json::write_compact(*segs);
  const auto& a = segs->as_array()[0];
  const auto& b = segs->as_array()[1];
  EXPECT_NEAR(a.find("start")->as_number(), 0.0, 0.05);
  const double gap = b.find("start")->as_number() - a.find("end")->as_number();
  EXPECT_GT(gap, 0.8);
  EXPECT_LT(gap, 3.0);
  // The last clip ends where the take does (the stop's length less the screen's start), to within a
  // few frames of the host clock's reading at the stop.
  EXPECT_NEAR(b.find("end")->as_number(), track, 0.1);
  EXPECT_GT(d["media/screen/preview.mp4"], b.find("start")->as_number() + 0.5) << "the picture ends before the last clip";
  EXPECT_NE(a.find("id")->as_string(), b.find("id")->as_string());
  // The library lists it.
  EXPECT_NE(text("main", ".project.current .name").find(project.filename().string()), std::string::npos);
}

// A microphone that is listed but cannot start when Record is clicked (its sound server went away
// meanwhile): the take records without it, and the controls say so for the whole take.
TEST_F(RecordingFlow, AMicrophoneThatCannotStartIsToldInTheControls) {
  PrivatePulse pulse;
  if (!pulse.up()) GTEST_SKIP() << "no PulseAudio of the test's own: " << pulse.log();
  launch({{"PULSE_SERVER", pulse.server()}});
  ASSERT_TRUE(wait_page(
      "main", "return document.querySelector('select[aria-label=\"Microphone\"] option[value=private_sine]') !== null",
      std::chrono::seconds(20)));
  auto picked = page("main", R"(
      const sel = document.querySelector('select[aria-label="Microphone"]');
      if (sel.value !== 'private_sine') { sel.value = 'private_sine'; sel.dispatchEvent(new Event('change', {bubbles: true})); }
      return sel.value;)");
  ASSERT_EQ(picked, json::Value("private_sine"));
  pulse.kill();
  click("main", "[data-kind=display]");
  click("main", "[data-testid=record]");
  ASSERT_TRUE(visible("recording-controls", true, std::chrono::seconds(30))) << text("main", "[data-testid=notice]");
  ASSERT_TRUE(wait_page("recording-controls", "return document.querySelector('[data-testid=missing-track]') !== null",
                        std::chrono::seconds(10)));
  EXPECT_EQ(text("recording-controls", "[data-testid=missing-track]"), "No microphone");
  shot("recording-controls", "recording-controls-no-microphone");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  click("recording-controls", "[data-testid=stop]");
  ASSERT_TRUE(wait_page("main", "return document.body.dataset.page === 'library'", std::chrono::seconds(90)))
      << text("main", "[data-testid=notice]");
  auto dirs = project_dirs(projects_);
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(str(manifest_of(dirs.front()), {"media", "micPreview"}), "") << "the take has no microphone";
}

// A take as a person makes one: a window on the screen, a pause, then a click on the window and
// Ctrl+A, Ctrl+C and Ctrl+S pressed, all through the real input tap under openbox. The editor shows
// the zoom the export makes from the click (as made from clicks) and the shortcut overlay, and its
// frames agree with the exported file's at the same times: the zoom level (the drawn cursor grows
// with it) within a few percent, the overlay in both or in neither. A click in the cut of the pause leaves the playhead on kept time,
// and Add mask there starts the mask on kept time; a seek past the end rests on the last kept frame.
// Under openbox alone and with a compositing manager.
class EditorAgreesWithExport : public RecordingFlow, public ::testing::WithParamInterface<bool> {};
TEST_P(EditorAgreesWithExport, ClicksAndShortcutsOfATakeShowInTheEditorAsTheExportDrawsThem) {
  if (auto why = start_window_manager(); !why.empty()) GTEST_SKIP() << why;
  if (GetParam() && !start_compositor()) GTEST_SKIP() << "xcompmgr did not take the screen";
  // A window of 480 × 270 at the middle of the 1920 × 1080 screen (openbox adds its frame around it).
  windows_ = std::make_unique<TestWindows>(std::vector<std::string>{"title=Red,x=720,y=405,w=480,h=270,color=e02020"});
  ASSERT_TRUE(windows_->ok()) << windows_->error();
  launch();
  click("main", "[data-kind=display]");
  ASSERT_TRUE(wait_page(
      "main", "return document.querySelector('[data-kind=display]').getAttribute('aria-checked') === 'true'"));
  click("main", "[data-testid=record]");
  ASSERT_TRUE(visible("recording-controls", true, std::chrono::seconds(30))) << text("main", "[data-testid=notice]");
  ASSERT_TRUE(
      wait_page("recording-controls", "return Number(document.body.dataset.elapsed) >= 1", std::chrono::seconds(15)));
  // Paused and resumed with the shortcut (a click on Pause would make a zoom of its own).
  key("ctrl+shift+p");
  ASSERT_TRUE(wait_page("recording-controls", "return document.body.dataset.paused === 'true'"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  key("ctrl+shift+p");
  ASSERT_TRUE(wait_page("recording-controls", "return document.body.dataset.paused === 'false'"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // The click on the window's middle, then the shortcuts, 1.2 s apart.
  ASSERT_TRUE(xdo({"mousemove", "--sync", "960", "560"}));
  ASSERT_TRUE(xdo({"click", "1"}));
  for (const char* chord : {"ctrl+a", "ctrl+c", "ctrl+s"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    key(chord);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  click("recording-controls", "[data-testid=stop]");
  ASSERT_TRUE(wait_page("main", "return document.body.dataset.page === 'library'", std::chrono::seconds(90)))
      << text("main", "[data-testid=notice]");
  auto dirs = project_dirs(projects_);
  ASSERT_EQ(dirs.size(), 1u);
  const fs::path project = dirs.front();
  const std::string keys = read_all(project / "cursor" / "keystrokes.json");
  for (const char* k : {"\"A\"", "\"C\"", "\"S\""})
    EXPECT_NE(keys.find(k), std::string::npos) << k << " is not in " << keys;

  ASSERT_TRUE(wait_page("main", "return document.querySelectorAll('[data-testid=open-project]').length === 1"));
  click("main", "[data-testid=open-project]");
  ASSERT_TRUE(wait_page("main", "return !!window.__qvEditor && window.__qvEditor.engine.media.screen.readyState >= 2",
                        std::chrono::seconds(60)))
      << "the editor did not load the take: " << json::write_compact(page("main", kPlayerState));
  // The zoom the export makes from the click, shown as made from clicks; the document has none.
  ASSERT_TRUE(wait_page(
      "main", "return document.querySelectorAll('[data-testid=zoom-block][data-generated=true]').length === 1"))
      << json::write_compact(page("main", "return window.__qvEditor.zooms();"));
  EXPECT_EQ(page("main", "return window.__qvEditor.doc().zoomKeyframes.length;"), json::Value(0));
  click("main", "[data-testid=tab-cursor]");
  ASSERT_TRUE(wait_page("main", "return !!document.querySelector('[data-testid=generated-zooms-note]');"))
      << "the inspector does not say where the zooms come from";
  shot("main", "editor-zoom-from-clicks");
  // Show pressed shortcuts, clicked on.
  click("main", "[data-testid=tab-more]");
  ASSERT_TRUE(wait_page("main", "return !!document.querySelector('[data-testid=show-shortcuts]');"));
  click("main", "[data-testid=show-shortcuts]");
  ASSERT_TRUE(wait_page("main", "return window.__qvEditor.doc().shortcutOverlay?.enabled === true;"));

  // What the take holds: two clips around the pause, the click and the three shortcuts in the second.
  auto facts = page("main", R"(
    const e = window.__qvEditor.engine;
    const segs = e.segments.map((s) => [s.start, s.end]);
    // Ctrl+A, Ctrl+C, Ctrl+S (Ctrl+Shift+P paused and resumed).
    const shortcuts = e.media.events.filter((x) => x.type === 'keyDown' && x.hasControl && !x.hasShift).map((x) => x.timestamp / 1000);
    // The click on the window: the last one before the shortcuts.
    const click = e.media.events.filter((x) => x.type === 'mouseDown' && x.timestamp / 1000 < (shortcuts[0] ?? Infinity)).at(-1);
    const at = click ? click.timestamp / 1000 : null;
    const zoom = window.__qvEditor.zooms().find((k) => k.generated && at !== null && Math.abs(k.timestamp - (at - 0.3)) < 0.01);
    return { segs, click: at, shortcuts, zoom: zoom ? [zoom.timestamp, zoom.duration] : null, duration: e.media.duration,
             width: e.media.output.width, height: e.media.output.height };)");
  ASSERT_TRUE(facts.is_object()) << json::write_compact(facts);
  const auto& segs = facts.find("segs")->as_array();
  ASSERT_EQ(segs.size(), 2u) << json::write_compact(facts);
  const double a_end = segs[0].as_array()[1].as_number(), b_start = segs[1].as_array()[0].as_number();
  ASSERT_TRUE(facts.find("click")->is_number()) << json::write_compact(facts);
  const double click_at = facts.find("click")->as_number();
  const auto& shortcuts = facts.find("shortcuts")->as_array();
  ASSERT_EQ(shortcuts.size(), 3u) << json::write_compact(facts);
  EXPECT_GT(click_at, b_start) << json::write_compact(facts);
  ASSERT_TRUE(facts.find("zoom")->is_array()) << "no zoom from the click on the window: " << json::write_compact(facts);

  // The export, at 1280 × 720 and 30 frames a second, of the edit as saved.
  const fs::path out = projects_ / "exported.mp4";
  page("main", "await window.__qvEditor.saveNow(); return null;");
  page("main", "window.__qvExported = null; c.invoke('export_project', {projectPath: " +
                   json::write_compact(json::Value(project.string())) +
                   ", outputPath: " + json::write_compact(json::Value(out.string())) +
                   ", options: {resolution: '720p', fps: 30}}).then((r) => { window.__qvExported = r; }, (e) => { "
                   "window.__qvExported = {success: false, error: String(e)}; });"
                   "return null;");
  ASSERT_TRUE(wait_page("main", "return !!window.__qvExported;", std::chrono::seconds(240)))
      << "the export did not end";
  auto result = page("main", "return window.__qvExported;");
  ASSERT_TRUE(result.is_object() && result.find("success")->as_bool()) << json::write_compact(result);

  // Output time of a source time in the second clip.
  auto output_time = [&](double t) { return a_end - segs[0].as_array()[0].as_number() + (t - b_start); };
  struct Seen {
    double cursor = 0;  // the cursor's height, of the picture's: it grows with the zoom
    int white = 0;      // near-white pixels where the overlay's badges are
  };
  auto measure = [](const Frame& f) {
    Seen r;
    // Output pixels of 1280 × 720, scaled to the frame.
    const double s = f.width / 1280.0;
    // The cursor: the white outline around the middle, where the zoom follows it (the screen itself is
    // dark; the recording controls and the overlay are lower down).
    // Brighter than the screen around it: the most common darkest channel of the region (black, or
    // the grey desktop a compositing manager paints) is the screen.
    std::array<int, 32> bins{};
    for (int y = f.height / 8; y < f.height * 4 / 5; y += 2)
      for (int x = f.width / 4; x < f.width * 3 / 4; x += 2) {
        auto c = f.at(x, y);
        ++bins[std::min({c[0], c[1], c[2]}) / 8];
      }
    const int screen = static_cast<int>(std::max_element(bins.begin(), bins.end()) - bins.begin()) * 8 + 4;
    const int bright = std::max(60, screen + 40);
    int miny = f.height, maxy = -1;
    for (int y = f.height / 8; y < f.height * 4 / 5; ++y)
      for (int x = f.width / 4; x < f.width * 3 / 4; ++x) {
        auto c = f.at(x, y);
        // Also a dimmed cursor (it fades while it rests or keys are typed).
        if (c[0] > bright && c[1] > bright && c[2] > bright) miny = std::min(miny, y), maxy = std::max(maxy, y);
      }
    r.cursor = maxy >= miny ? double(maxy - miny + 1) / f.height : 0;
    // The badges: 20 px squares 8 px below the pill's top, 76 px above the bottom, around the middle.
    for (int y = int((720 - 68) * s); y < int((720 - 48) * s); ++y)
      for (int x = int((640 - 60) * s); x < int((640 + 60) * s); ++x) {
        auto c = f.at(x, y);
        if (c[0] > 200 && c[1] > 200 && c[2] > 200) ++r.white;
      }
    return r;
  };
  struct Moment {
    const char* what;
    double t;  // source seconds
    bool overlay;
    bool cursor;  // in the middle (later it goes to the Stop button)
  };
  const double k0 = shortcuts[0].as_number(), k2 = shortcuts[2].as_number();
  const Moment moments[] = {
      {"as the zoom comes in", click_at - 0.1, false, true},
      {"zoomed, a shortcut showing", k0 + 0.4, true, true},
      {"the last shortcut showing", k2 + 0.5, true, true},
      {"after the last shortcut", k2 + 1.6, false, false},
  };
  for (const auto& m : moments) {
    SCOPED_TRACE(m.what);
    // The preview's frame of the export's size, laid over the window's corner and snapshotted (the
    // page may not hand its pixels over).
    const std::string t = std::to_string(m.t);
    page(
        "main",
        "await window.__qvEditor.seek(" + t +
            "); document.getElementById('qv-test-frame')?.remove();"
            "const e = window.__qvEditor.engine; const o = e.media.output; e.media.output = {width: 1280, height: 720};"
            "const f = e.renderFull(" +
            t +
            "); e.media.output = o; f.id = 'qv-test-frame';"
            "f.style = 'position:fixed;left:0;top:0;width:1280px;height:720px;z-index:2147483647';"
            "document.body.appendChild(f); await new Promise((r) => requestAnimationFrame(() => "
            "requestAnimationFrame(r))); return null;");
    const fs::path png = shots_ / (std::string("agreement-preview-") + std::to_string(&m - moments) + ".png");
    fs::remove(png);
    ASSERT_TRUE(program_->op("snapshot", {{"label", json::Value("main")}, {"path", json::Value(png.string())}},
                             std::chrono::seconds(8)));
    page("main", "document.getElementById('qv-test-frame')?.remove(); return null;");
    auto shot_frame = frame_at(png, 0, dir_ / "ffmpeg.log");
    ASSERT_TRUE(shot_frame);
    ASSERT_GE(shot_frame->width, 1280);
    ASSERT_GE(shot_frame->height, 720);
    Frame preview{1280, 720, std::string()};
    preview.rgb.reserve(1280 * 720 * 3);
    for (int y = 0; y < 720; ++y)
      preview.rgb.append(shot_frame->rgb, (static_cast<std::size_t>(y) * shot_frame->width) * 3, 1280 * 3);
    const double o = output_time(m.t);
    auto exported = frame_at(out, o, dir_ / "ffmpeg.log");
    ASSERT_TRUE(exported);
    run_output({"ffmpeg", "-v", "error", "-y", "-ss", std::to_string(o), "-i", out.string(), "-frames:v", "1",
                (shots_ / (std::string("agreement-export-") + std::to_string(&m - moments) + ".png")).string()},
               dir_ / "ffmpeg.log");
    const Seen a = measure(preview), b = measure(*exported);
    if (m.cursor) {
      ASSERT_GT(b.cursor, 0) << "no cursor in the export at " << o;
      EXPECT_NEAR(a.cursor / b.cursor, 1.0, 0.06) << "preview " << a.cursor << ", export " << b.cursor;
    }
    EXPECT_EQ(a.white > 150, m.overlay) << "preview: " << a.white << " white pixels";
    EXPECT_EQ(b.white > 150, m.overlay) << "export: " << b.white << " white pixels";
  }
  // The zoom is there: zoomed, the cursor is drawn about twice as tall as before the click (a little
  // less of it is seen, as it is dimmed while keys are typed).
  {
    const Seen before = measure(*frame_at(out, output_time(click_at - 0.35), dir_ / "ffmpeg.log"));
    const Seen zoomed = measure(*frame_at(out, output_time(k0 + 0.4), dir_ / "ffmpeg.log"));
    run_output({"ffmpeg", "-v", "error", "-y", "-ss", std::to_string(output_time(click_at - 0.35)), "-i", out.string(),
                "-frames:v", "1", (shots_ / "agreement-export-before-zoom.png").string()},
               dir_ / "ffmpeg.log");
    EXPECT_GT(zoomed.cursor / before.cursor, 1.6) << before.cursor << " → " << zoomed.cursor;
  }

  // A click in the cut, nearer the clip before: the playhead rests on that clip's last frame, and the
  // player shows it.
  const double duration = facts.find("duration")->as_number();
  const double in_cut = a_end + 0.3 * (b_start - a_end);
  click("main", ".lane.clips", in_cut / duration, 0.5);
  ASSERT_TRUE(wait_page("main",
                        "const e = window.__qvEditor.engine; return !e.media.screen.seeking && Math.abs(e.time - " +
                            std::to_string(a_end - 1.0 / 60) + ") < 0.05;",
                        std::chrono::seconds(10)))
      << "the playhead is at " << json::write_compact(page("main", "return window.__qvEditor.engine.time;"))
      << " for a click at " << in_cut << " in the cut " << a_end << "–" << b_start;
  EXPECT_TRUE(page("main",
                   "const e = window.__qvEditor.engine; return Math.abs(e.media.screen.currentTime - e.time) < 0.02 && "
                   "e.time < " +
                       std::to_string(a_end) + ";")
                  .as_bool());
  click("main", "[data-testid=add-mask]");
  ASSERT_TRUE(wait_page("main", "return window.__qvEditor.doc().masks.length === 1;"));
  const double mask_start = page("main", "return window.__qvEditor.doc().masks[0].startTime;").as_number();
  EXPECT_LT(mask_start, a_end) << "the mask starts in the cut";
  EXPECT_GE(mask_start, segs[0].as_array()[0].as_number());
  shot("main", "editor-mask-on-kept-time");

  // A seek past the end rests on the last kept frame: the readout and the player say the same.
  page("main", "await window.__qvEditor.seek(1e9); return null;");
  auto end = page("main",
                  "const e = window.__qvEditor.engine; return [e.time, e.media.screen.currentTime, "
                  "document.querySelector('[data-testid=time]').textContent];");
  ASSERT_TRUE(end.is_array());
  const double last_end = segs[1].as_array()[1].as_number();
  EXPECT_LT(end.as_array()[0].as_number(), last_end);
  EXPECT_NEAR(end.as_array()[0].as_number(), last_end, 0.05);
  EXPECT_NEAR(end.as_array()[1].as_number(), end.as_array()[0].as_number(), 0.02);
  const int shown = static_cast<int>(std::floor(output_time(end.as_array()[0].as_number())));
  EXPECT_EQ(end.as_array()[2].as_string().substr(0, end.as_array()[2].as_string().find(" /")), fmt_clock(shown));
}

INSTANTIATE_TEST_SUITE_P(Desks, EditorAgreesWithExport, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "WithCompositor" : "WithoutCompositor");
});

// The webcam bubble asks for a frame of some 50 kB every 33 ms. Large answers in quick succession
// once broke the program's JavaScript heap after about ten seconds (the reply value was made in a
// context of its own): the program must stay up, and every answer arrive whole.
TEST_F(RecordingFlow, LargeAnswersInQuickSuccessionKeepTheProgramUp) {
  launch();
  struct Case {
    std::string what, js;
  };
  for (const auto& c : std::vector<Case>{
           {"camera frames", R"(
              await c.invoke('start_webcam_preview', {deviceId: null});
              let n = 0;
              for (let i = 0; i < 300; i++) { const f = await c.invoke('get_webcam_preview_frame'); if (f && f.length > 1000) n++; await new Promise((r) => setTimeout(r, 20)); }
              await c.invoke('stop_webcam_preview');
              return n > 200;)"},
           {"long texts", R"(
              const rel = 'a'.repeat(60000);
              const dir = (await c.invoke('get_settings')).recordingsDir;
              let n = 0;
              for (let i = 0; i < 300; i++) { const r = await c.invoke('resolve_project_path', {projectPath: dir, relativePath: rel}); if (r.length === dir.length + 1 + rel.length) n++; await new Promise((r) => setTimeout(r, 20)); }
              return n === 300;)"},
       }) {
    std::string error;
    auto v = program_->request(
        [&] {
          json::Object o;
          o["op"] = json::Value("eval");
          o["label"] = json::Value("countdown");
          o["js"] = json::Value(std::string(kClient) + c.js);
          return json::Value(std::move(o));
        }(),
        &error, std::chrono::seconds(60));
    ASSERT_TRUE(v) << c.what << ": " << error;
    EXPECT_EQ(*v, json::Value(true)) << c.what;
    ASSERT_TRUE(program_->state()) << c.what;
  }
}

TEST_F(RecordingFlow, EscapeInTheCountdownStartsNothing) {
  launch();
  click("main", "[data-testid=record]");
  ASSERT_TRUE(visible("countdown"));
  ASSERT_TRUE(wait_page("countdown", "return document.body.dataset.countdown === '3'"));
  key("Escape");
  ASSERT_TRUE(visible("countdown", false));
  ASSERT_TRUE(wait_page("main", "return document.querySelector('.recording-bar-page').dataset.phase === 'idle'"));
  // Longer than the countdown would have run: still nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(page("main", "return await c.invoke('is_multi_track_recording');"), json::Value(false));
  EXPECT_FALSE(visible("recording-controls", true, std::chrono::milliseconds(200)));
  EXPECT_TRUE(project_dirs(projects_).empty());
  // The shortcut cancels a countdown too, and starts one.
  key("ctrl+shift+r");
  ASSERT_TRUE(wait_page("countdown", "return document.body.dataset.countdown === '3'"));
  key("ctrl+shift+r");
  ASSERT_TRUE(visible("countdown", false));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(page("main", "return await c.invoke('is_multi_track_recording');"), json::Value(false));
  EXPECT_TRUE(project_dirs(projects_).empty());

  // The library (empty) and the settings, from the bar and back.
  click("main", "[data-testid=open-library]");
  ASSERT_TRUE(wait_page("main", "return document.body.dataset.page === 'library' && document.querySelector('.page-empty') !== null"));
  ASSERT_TRUE(program_->wait_state([](const json::Value& s) { return window_of(s, "main")->find("height")->as_number() == 680; }));
  shot("main", "library-empty");
  click("main", "[aria-label='Back to the recording bar']");
  ASSERT_TRUE(wait_page("main", "return document.body.dataset.page === 'bar'"));
  click("main", "[data-testid=open-settings]");
  ASSERT_TRUE(wait_page("main", "return document.querySelector('[data-testid=recordings-dir]')?.textContent.endsWith('/Videos/Quorvan')"))
      << text("main", "[data-testid=recordings-dir]");
  shot("main", "settings");
  click("main", "[aria-label='Back to the recording bar']");
  ASSERT_TRUE(wait_page("main", "return document.body.dataset.page === 'bar'"));
  ASSERT_TRUE(program_->wait_state([](const json::Value& s) { return window_of(s, "main")->find("height")->as_number() == 160; }));
}

TEST_F(RecordingFlow, AWindowPickRecordsThatWindowAndItsTitleStaysText) {
  const std::string hostile = R"(<img src=x onerror="window.__pwned=1">)";
  setenv("DISPLAY", desktop_.display().c_str(), 1);
  windows_ = std::make_unique<TestWindows>(std::vector<std::string>{"title=" + hostile + ",x=300,y=200,w=640,h=400,color=00c040"});
  ASSERT_TRUE(windows_->ok()) << windows_->error();
  launch();
  click("main", "[data-kind=window]");
  ASSERT_TRUE(exists("window-overlay-0"));
  ASSERT_TRUE(wait_page("window-overlay-0", "return document.querySelector('[data-testid=window-picker]') !== null"));
  ASSERT_TRUE(xdo({"mousemove", "--sync", "600", "400"}));
  ASSERT_TRUE(wait_page("window-overlay-0", "return document.body.dataset.hover !== ''", std::chrono::seconds(10)));
  // The picker names the window as the source list does: its program, then its title.
  const std::string shown = text("window-overlay-0", "[data-testid=window-name]");
  EXPECT_TRUE(shown.ends_with(" - " + hostile)) << shown;
  shot("window-overlay-0", "window-picker");
  // The checks below look at the page's own globals: what one script sets, the next one sees.
  page("window-overlay-0", "window.__seen = 7; return null;");
  ASSERT_EQ(page("window-overlay-0", "return window.__seen;"), json::Value(7));
  // The name is shown as text: no element was made of it and nothing ran.
  EXPECT_EQ(page("window-overlay-0", "return [document.querySelectorAll('img').length, window.__pwned === undefined];"),
            json::Value(json::Array{json::Value(0), json::Value(true)}));
  ASSERT_TRUE(xdo({"click", "1"}));
  ASSERT_TRUE(exists("window-overlay-0", false));
  EXPECT_TRUE(wait_page("main", "return document.querySelector('[data-testid=source-name]').textContent === " +
                                    json::write_compact(json::Value(shown)))) << text("main", "[data-testid=source-name]");
  EXPECT_EQ(page("main", "return [document.querySelectorAll('img').length, window.__pwned === undefined];"),
            json::Value(json::Array{json::Value(0), json::Value(true)}));

  fs::path project = record_and_stop(2.0);
  ASSERT_FALSE(project.empty());
  for (const char* label : {"main", "recording-controls", "countdown", "webcam-preview"})
    EXPECT_EQ(page(label, "return window.__pwned === undefined;"), json::Value(true)) << label;
  auto size = probe_size(project / "media/screen/preview.mp4", dir_ / "ffprobe.log");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (std::pair{640, 400}));
  auto f = frame_at(project / "media/screen/preview.mp4", 0.5, dir_ / "ffmpeg.log");
  ASSERT_TRUE(f);
  for (auto [x, y] : std::vector<std::pair<int, int>>{{320, 200}, {20, 20}, {620, 380}})
    EXPECT_TRUE(near_colour(f->at(x, y), {0, 0xc0, 0x40})) << x << "," << y << ": " << f->at(x, y)[0] << " " << f->at(x, y)[1] << " " << f->at(x, y)[2];
}

// A name too long for its place can still be read: the window picker shows it whole (the picker
// takes the pointer, so no tooltip could), and in the bar, where it is cut, resting the pointer on it
// shows a tooltip with the whole name; the camera's and the microphone's labels beside it stay whole.
// Without a camera its toggle is off and cannot be turned on. The take's name keeps its date, and the
// library's tooltip shows the whole name.
TEST_F(RecordingFlow, ACutWindowNameCanBeReadWhole) {
  const std::string title = "A window whose title is far too long for the recording bar to hold in one piece";
  setenv("DISPLAY", desktop_.display().c_str(), 1);
  windows_ = std::make_unique<TestWindows>(std::vector<std::string>{"title=" + title + ",x=300,y=200,w=640,h=400,color=00c040"});
  ASSERT_TRUE(windows_->ok()) << windows_->error();
  if (auto why = start_window_manager(); !why.empty()) GTEST_SKIP() << why;
  launch({{"QUORVAN_SIMULATED_CAMERA", "0"}});
  ASSERT_TRUE(
      wait_page("main", "return !!document.querySelector('[data-testid=Camera-none]')", std::chrono::seconds(10)))
      << "the bar does not say there is no camera";
  const char* camera_toggle =
      "const t = document.querySelector('[data-testid=camera-toggle]');"
      "return [t.disabled, t.getAttribute('aria-pressed'), JSON.parse(localStorage.getItem('quorvan:recorder-config') "
      "?? '{}').webcamEnabled ?? false];";
  const json::Value camera_off(json::Array{json::Value(true), json::Value("false"), json::Value(false)});
  EXPECT_EQ(page("main", camera_toggle), camera_off);
  click("main", "[data-testid=camera-toggle]");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(page("main", camera_toggle), camera_off) << "a click turned the camera on without a camera";
  EXPECT_TRUE(visible("webcam-preview", false));
  click("main", "[data-kind=window]");
  ASSERT_TRUE(exists("window-overlay-0"));
  ASSERT_TRUE(wait_page("window-overlay-0", "return document.querySelector('[data-testid=window-picker]') !== null"));
  ASSERT_TRUE(xdo({"mousemove", "--sync", "600", "400"}));
  ASSERT_TRUE(wait_page("window-overlay-0", "return document.body.dataset.hover !== ''", std::chrono::seconds(10)));
  const std::string shown = text("window-overlay-0", "[data-testid=window-name]");
  EXPECT_TRUE(shown.ends_with(title)) << shown;
  const char* whole = "const e = document.querySelector('[data-testid=window-name]'); const r = e.getBoundingClientRect();"
                      "return e.scrollWidth <= e.clientWidth && r.left >= 0 && r.right <= window.innerWidth && r.top >= 0;";
  EXPECT_EQ(page("window-overlay-0", whole), json::Value(true)) << "the picker cuts the name";
  grab_screen("window-picker-long-name");
  ASSERT_TRUE(xdo({"click", "1"}));
  ASSERT_TRUE(exists("window-overlay-0", false));
  ASSERT_TRUE(wait_page("main", "return document.querySelector('[data-testid=source-name]').textContent === " + json::write_compact(json::Value(shown))));

  // Cut in the bar; the pointer resting on it brings the tooltip.
  EXPECT_EQ(page("main", "const e = document.querySelector('[data-testid=source-name]'); return [e.scrollWidth > e.clientWidth, e.title];"),
            json::Value(json::Array{json::Value(true), json::Value(shown)}));
  auto at = where("main", "[data-testid=source-name]");
  ASSERT_TRUE(at);
  auto tooltip = [&] { return tooltip_near(*at); };
  EXPECT_FALSE(tooltip()) << "a tooltip before the pointer rests on the name";
  ASSERT_TRUE(xdo({"mousemove", "--sync", std::to_string(at->first - 3), std::to_string(at->second)}));
  ASSERT_TRUE(xdo({"mousemove", "--sync", std::to_string(at->first), std::to_string(at->second)}));
  std::optional<std::array<int, 4>> tip;
  for (int i = 0; i < 40 && !tip; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    tip = tooltip();
  }
  ASSERT_TRUE(tip) << "no tooltip shows the whole name";
  // Wide enough for more than the cut text: the whole name is in it.
  const int cut = static_cast<int>(page("main", "return document.querySelector('[data-testid=source-name]').clientWidth;").as_number());
  EXPECT_GT((*tip)[2], cut) << "the tooltip is no wider than the cut name";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  grab_screen("bar-source-name-tooltip");
  // Beside the cut name the camera's and the microphone's labels are whole.
  EXPECT_EQ(page("main",
                 "const cam = document.querySelector('[data-testid=Camera-none]'); const mic = "
                 "document.querySelector('select[aria-label=Microphone]');"
                 "return [cam.scrollWidth <= cam.clientWidth, cam.textContent, !mic || "
                 "mic.getBoundingClientRect().width >= 180];"),
            json::Value(json::Array{json::Value(true), json::Value("No camera"), json::Value(true)}));

  // The take keeps the date in its name, its source's part cut at a word boundary.
  fs::path project = record_and_stop(1.5);
  ASSERT_FALSE(project.empty());
  const std::string name = project.filename().string();
  static const std::regex dated(R"(^(.+) \d{4}-\d{2}-\d{2} \d{2}\.\d{2}$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(name, m, dated)) << name;
  EXPECT_LE(name.size(), 80u) << name;
  const json::Value manifest = manifest_of(project);
  const json::Value* source = manifest.find("recording") ? manifest.find("recording")->find("sourceName") : nullptr;
  ASSERT_TRUE(source && source->is_string()) << read_all(project / "project.json");
  const std::string whole_name = source->as_string();
  EXPECT_NE(whole_name.find(title), std::string::npos) << whole_name;
  EXPECT_TRUE(whole_name.starts_with(m[1].str() + " ")) << "cut inside a word: " << name;
  const std::string time = name.substr(m[1].length() + 1);
  ASSERT_TRUE(wait_page("main", "return !!document.querySelector('[data-testid=project] .name')"));
  EXPECT_EQ(page("main", "return document.querySelector('[data-testid=project] .name').title;"),
            json::Value(whole_name + " " + time));
  click("main", "[data-testid=project] .name");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  grab_screen("library-long-name-tooltip");
}

// On a Wayland session no program sees the others' windows: the picker says that the desktop's own
// dialog will ask, and Continue picks the entry that stands for that choice. The program's windows
// stay on our X server; its display backend lists the outputs of a headless sway.
TEST_F(RecordingFlow, OnWaylandTheWindowPickerSaysTheDesktopWillAsk) {
  quorvan::testing::WaylandSession sway;
  quorvan::testing::WaylandSessionOptions options;
  options.portal = false;
  if (!sway.start(options)) {
    if (!sway.skip_reason().empty()) GTEST_SKIP() << sway.skip_reason();
    FAIL() << sway.error();
  }
  launch({{"QUORVAN_CAPTURE_BACKEND", "wayland"},
          {"WAYLAND_DISPLAY", (sway.runtime_dir() / sway.wayland_display()).string()}});
  click("main", "[data-kind=window]");
  ASSERT_TRUE(exists("window-overlay-0"));
  ASSERT_TRUE(wait_page("window-overlay-0", "return document.querySelector('[data-portal=true]') !== null"))
      << "the picker did not show the desktop's choice";
  EXPECT_TRUE(exists("window-overlay-1", false)) << "one output, one overlay";
  EXPECT_NE(text("window-overlay-0", "[data-testid=portal-hint]").find("asks you which window"), std::string::npos);
  shot("window-overlay-0", "window-picker-wayland");
  click("window-overlay-0", "[data-testid=portal-continue]");
  ASSERT_TRUE(exists("window-overlay-0", false));
  EXPECT_TRUE(wait_page("main", "return document.querySelector('[data-testid=source-name]').textContent === "
                                "'Window chosen when recording starts'"))
      << text("main", "[data-testid=source-name]");
}

TEST_F(RecordingFlow, AnAreaPickRecordsThatArea) {
  setenv("DISPLAY", desktop_.display().c_str(), 1);
  // A red window with a blue one beside it; the area takes a piece of the red one only.
  windows_ = std::make_unique<TestWindows>(std::vector<std::string>{"title=Red,x=200,y=150,w=700,h=500,color=e02020",
                                                                    "title=Blue,x=1000,y=150,w=500,h=500,color=2040e0"});
  ASSERT_TRUE(windows_->ok()) << windows_->error();
  launch();
  click("main", "[data-kind=area]");
  ASSERT_TRUE(exists("area-overlay-0"));
  ASSERT_TRUE(wait_page("area-overlay-0", "return document.querySelector('[data-testid=area-picker]') !== null"));
  shot("area-overlay-0", "area-picker");
  ASSERT_TRUE(xdo({"mousemove", "--sync", "300", "250"}));
  ASSERT_TRUE(xdo({"mousedown", "1"}));
  ASSERT_TRUE(xdo({"mousemove", "--sync", "500", "400"}));
  ASSERT_TRUE(xdo({"mousemove", "--sync", "700", "550"}));
  ASSERT_TRUE(wait_page("area-overlay-0", "return document.querySelector('[data-testid=area-size]') !== null"));
  EXPECT_EQ(text("area-overlay-0", "[data-testid=area-size]"), "400 × 300");
  shot("area-overlay-0", "area-picker-dragging");
  ASSERT_TRUE(xdo({"mouseup", "1"}));
  ASSERT_TRUE(exists("area-overlay-0", false));
  EXPECT_TRUE(wait_page("main", "return document.querySelector('[data-testid=source-name]').textContent === 'Area 400 × 300'"))
      << text("main", "[data-testid=source-name]");

  fs::path project = record_and_stop(2.0);
  ASSERT_FALSE(project.empty());
  auto size = probe_size(project / "media/screen/preview.mp4", dir_ / "ffprobe.log");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (std::pair{400, 300}));
  auto f = frame_at(project / "media/screen/preview.mp4", 0.5, dir_ / "ffmpeg.log");
  ASSERT_TRUE(f);
  for (auto [x, y] : std::vector<std::pair<int, int>>{{200, 150}, {5, 5}, {394, 294}})
    EXPECT_TRUE(near_colour(f->at(x, y), {0xe0, 0x20, 0x20})) << x << "," << y;
  EXPECT_EQ(str(manifest_of(project), {"recording", "sourceType"}), "area");
}

// Under a compositing manager the area is dimmed around while it records, and the dimming is not in
// the take: the recorded area shows the window beneath, not the overlay.
TEST_F(RecordingFlow, TheRecordingOverlayDimsAroundTheAreaAndStaysOutOfTheTake) {
  if (!program_on_path("xcompmgr")) GTEST_SKIP() << "xcompmgr is needed to see through the overlay";
  setenv("DISPLAY", desktop_.display().c_str(), 1);
  windows_ = std::make_unique<TestWindows>(std::vector<std::string>{"title=Editor,x=200,y=100,w=900,h=700,color=d0a020"});
  ASSERT_TRUE(windows_->ok()) << windows_->error();
  ASSERT_TRUE(start_compositor());
  launch();
  ASSERT_TRUE(wait_page("main", "return (await c.availableMonitors()).some((m) => m.composited === true)"))
      << json::write_compact(page("main", "return await c.availableMonitors();"));
  click("main", "[data-kind=area]");
  ASSERT_TRUE(exists("area-overlay-0"));
  ASSERT_TRUE(wait_page("area-overlay-0", "return document.querySelector('[data-testid=area-picker]') !== null"));
  ASSERT_TRUE(xdo({"mousemove", "--sync", "400", "200"}));
  ASSERT_TRUE(xdo({"mousedown", "1"}));
  ASSERT_TRUE(xdo({"mousemove", "--sync", "600", "300"}));
  ASSERT_TRUE(xdo({"mousemove", "--sync", "1040", "680"}));
  ASSERT_TRUE(wait_page("area-overlay-0", "return document.querySelector('[data-testid=area-size]') !== null"));
  ASSERT_TRUE(xdo({"mouseup", "1"}));
  ASSERT_TRUE(exists("area-overlay-0", false));
  click("main", "[data-testid=record]");
  ASSERT_TRUE(visible("recording-controls", true, std::chrono::seconds(30)));
  ASSERT_TRUE(exists("recording-overlay"));
  ASSERT_TRUE(wait_page("recording-overlay", "return document.querySelector('.rec-overlay .frame') !== null"));
  auto hole = page("recording-overlay", "const f = document.querySelector('.frame').getBoundingClientRect(); return [f.left, f.top, f.width, f.height];");
  EXPECT_EQ(json::write_compact(hole), "[398,198,644,484]");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  screen_shot("recording-overlay-screen");
  shot("recording-overlay", "recording-overlay");
  click("recording-controls", "[data-testid=stop]");
  ASSERT_TRUE(exists("recording-overlay", false));
  ASSERT_TRUE(wait_page("main", "return document.body.dataset.page === 'library'", std::chrono::seconds(90)));
  auto dirs = project_dirs(projects_);
  ASSERT_EQ(dirs.size(), 1u);
  auto f = frame_at(dirs.front() / "media/screen/preview.mp4", 1.0, dir_ / "ffmpeg.log");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 640);
  EXPECT_EQ(f->height, 480);
  for (auto [x, y] : std::vector<std::pair<int, int>>{{320, 240}, {4, 4}, {635, 475}})
    EXPECT_TRUE(near_colour(f->at(x, y), {0xd0, 0xa0, 0x20})) << x << "," << y << ": " << f->at(x, y)[0] << " " << f->at(x, y)[1] << " " << f->at(x, y)[2];
}

// The pickers as a person uses them under a window manager, first without a compositing manager
// (the overlays then show a still of the desktop taken before they opened), then with one: what lies
// beneath shows through the dimming, the dragged rectangle and its size show, Escape in the window
// picker leaves the Area choice as it was, and with one display Display is chosen without a picker,
// so the next click on Record starts the countdown.
TEST_F(RecordingFlow, ThePickersShowTheDesktopWithAndWithoutACompositor) {
  if (!can_grab_screen()) GTEST_SKIP() << "ImageMagick's import is needed";
  if (!program_on_path("xcompmgr")) GTEST_SKIP() << "xcompmgr is needed";
  setenv("DISPLAY", desktop_.display().c_str(), 1);
  // The windows first: the window manager then keeps them where they are.
  windows_ = std::make_unique<TestWindows>(std::vector<std::string>{"title=Red,x=200,y=150,w=700,h=500,color=e02020",
                                                                    "title=Blue,x=1000,y=150,w=500,h=500,color=2040e0"});
  ASSERT_TRUE(windows_->ok()) << windows_->error();
  if (auto why = start_window_manager(); !why.empty()) GTEST_SKIP() << why;
  // Dimmed, but the window's own colour: not the black of a see-through window with nothing beneath.
  auto reddish = [](std::array<int, 3> c) { return c[0] >= 70 && c[0] > c[1] + 40 && c[0] > c[2] + 40; };
  auto bluish = [](std::array<int, 3> c) { return c[2] >= 70 && c[2] > c[0] + 40; };
  auto rgb = [](std::array<int, 3> c) { return std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]); };
  for (bool composited : {false, true}) {
    SCOPED_TRACE(composited ? "with a compositor" : "without a compositor");
    const std::string tag = composited ? "composited" : "still";
    if (composited) {
      ASSERT_TRUE(start_compositor());
    }
    launch();
    if (composited) {
      ASSERT_TRUE(wait_page("main", "return (await c.availableMonitors()).some((m) => m.composited === true)"));
    }

    // Area: the hint says what releasing does; the rectangle and its size show while dragging.
    click("main", "[data-kind=area]");
    ASSERT_TRUE(exists("area-overlay-0"));
    ASSERT_TRUE(wait_page("area-overlay-0", "return document.querySelector('[data-testid=area-picker]') !== null"));
    EXPECT_EQ(text("area-overlay-0", "[data-testid=area-hint]"), "Release to choose it, then press Record · Esc to cancel");
    EXPECT_EQ(journal_has("window area-overlay-0 shows a still of the desktop"), !composited);
    ASSERT_TRUE(xdo({"mousemove", "--sync", "300", "250"}));
    ASSERT_TRUE(xdo({"mousedown", "1"}));
    ASSERT_TRUE(xdo({"mousemove", "--sync", "500", "400"}));
    ASSERT_TRUE(xdo({"mousemove", "--sync", "700", "550"}));
    ASSERT_TRUE(wait_page("area-overlay-0", "return document.querySelector('[data-testid=area-size]')?.textContent === '400 × 300'"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto f = grab_screen("area-picker-dragging-" + tag);
    ASSERT_TRUE(f);
    EXPECT_TRUE(reddish(f->at(250, 200))) << rgb(f->at(250, 200));
    EXPECT_TRUE(reddish(f->at(500, 400))) << "inside the rectangle: " << rgb(f->at(500, 400));
    EXPECT_TRUE(bluish(f->at(1250, 400))) << rgb(f->at(1250, 400));
    ASSERT_TRUE(xdo({"mouseup", "1"}));
    ASSERT_TRUE(exists("area-overlay-0", false));
    EXPECT_TRUE(wait_page("main", "return document.querySelector('[data-testid=source-name]').textContent === 'Area 400 × 300'"));

    // Window: the window under the pointer is outlined over the desktop; Escape keeps the Area.
    click("main", "[data-kind=window]");
    ASSERT_TRUE(exists("window-overlay-0"));
    ASSERT_TRUE(wait_page("window-overlay-0", "return document.querySelector('[data-testid=window-picker]') !== null"));
    ASSERT_TRUE(xdo({"mousemove", "--sync", "600", "400"}));
    ASSERT_TRUE(wait_page("window-overlay-0", "return document.body.dataset.hover !== ''", std::chrono::seconds(10)));
    EXPECT_TRUE(text("window-overlay-0", "[data-testid=window-name]").ends_with("Red")) << text("window-overlay-0", "[data-testid=window-name]");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    f = grab_screen("window-picker-" + tag);
    ASSERT_TRUE(f);
    EXPECT_TRUE(reddish(f->at(600, 400))) << rgb(f->at(600, 400));
    EXPECT_TRUE(bluish(f->at(1250, 400))) << rgb(f->at(1250, 400));
    key("Escape");
    ASSERT_TRUE(exists("window-overlay-0", false)) << "Escape did not close the picker";
    EXPECT_TRUE(visible("main"));
    EXPECT_TRUE(wait_page("main", "return document.querySelector('[data-kind=area]').getAttribute('aria-checked') === 'true'"))
        << "the choice changed to " << json::write_compact(page("main", "return document.querySelector('[aria-checked=true]')?.dataset.kind ?? null;"));
    EXPECT_EQ(text("main", "[data-testid=source-name]"), "Area 400 × 300");

    // Display: one display, chosen at once; the next click on Record is the bar's.
    click("main", "[data-kind=display]");
    EXPECT_TRUE(wait_page("main", "return document.querySelector('[data-testid=source-name]').textContent === 'Main Display'"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(exists("screen-overlay-0", false)) << "a picker opened for the one display";
    EXPECT_TRUE(visible("main"));
    click("main", "[data-testid=record]");
    ASSERT_TRUE(visible("countdown")) << "the click on Record did not start the countdown";
    key("Escape");
    ASSERT_TRUE(visible("countdown", false));
    ASSERT_TRUE(wait_page("main", "return document.querySelector('.recording-bar-page').dataset.phase === 'idle'"));
    EXPECT_TRUE(project_dirs(projects_).empty());
    program_.reset();
  }
}

// What the see-through windows draw, on the screen itself (not the page's own snapshot): the camera's
// picture in the bubble, and in the area picker the dimming and the dragged rectangle's edge, with
// and without a compositing manager. They reach the screen a grab or two (seconds, on a busy
// machine) after the page has them.
class SeeThrough : public RecordingFlow {
 protected:
  // The desktop with one red window under openbox; false when a tool is missing (the test skips).
  bool prepare() {
    if (!can_grab_screen() || !program_on_path("xcompmgr")) return false;
    setenv("DISPLAY", desktop_.display().c_str(), 1);
    windows_ = std::make_unique<TestWindows>(std::vector<std::string>{"title=Red,x=200,y=150,w=700,h=500,color=e02020"});
    if (!windows_->ok()) return false;
    return start_window_manager().empty();
  }

  void round(bool composited) {
    launch();
    // A launch after another remembers the camera as on: turn it on only when the bar, settled, has it off.
    if (!wait_page("main", "return document.querySelector('[data-testid=camera-toggle]')?.getAttribute('aria-pressed') === 'true'",
                   std::chrono::seconds(5)))
      click("main", "[data-testid=camera-toggle]");
    ASSERT_TRUE(visible("webcam-preview"));
    ASSERT_TRUE(wait_page("webcam-preview", "return document.querySelector('[data-testid=webcam-frame]') !== null"));
    auto st = program_->state();
    ASSERT_TRUE(st);
    const json::Value* b = window_of(*st, "webcam-preview");
    ASSERT_TRUE(b);
    const int bx = static_cast<int>(b->find("x")->as_number()) + 160, by = static_cast<int>(b->find("y")->as_number()) + 130;
    auto f = grab_screen_when(std::string("bubble-on-screen-") + (composited ? "composited" : "plain"),
                              [&](const Frame& g) { return !near_colour(g.at(bx, by), {0, 0, 0}, 30); });
    ASSERT_TRUE(f);
    EXPECT_FALSE(near_colour(f->at(bx, by), {0, 0, 0}, 30)) << "the bubble shows nothing";
    click("main", "[data-kind=area]");
    ASSERT_TRUE(wait_page("area-overlay-0", "return document.querySelector('[data-testid=area-picker]') !== null"));
    ASSERT_TRUE(xdo({"mousemove", "--sync", "300", "250"}));
    ASSERT_TRUE(xdo({"mousedown", "1"}));
    ASSERT_TRUE(xdo({"mousemove", "--sync", "700", "550"}));
    ASSERT_TRUE(wait_page("area-overlay-0", "return document.querySelector('[data-testid=area-size]')?.textContent === '400 × 300'"));
    const auto edge = [](const Frame& g) {
      return near_colour(g.at(301, 400), {0x6d, 0x7c, 0xff}, 50) && near_colour(g.at(500, 251), {0x6d, 0x7c, 0xff}, 50);
    };
    f = grab_screen_when(std::string("area-rectangle-on-screen-") + (composited ? "composited" : "plain"), edge);
    ASSERT_TRUE(f);
    EXPECT_TRUE(near_colour(f->at(301, 400), {0x6d, 0x7c, 0xff}, 50)) << "the rectangle's edge";
    EXPECT_TRUE(near_colour(f->at(500, 251), {0x6d, 0x7c, 0xff}, 50)) << "the rectangle's edge";
    // Outside the rectangle the desktop is dimmed: the red window darker than its own e02020.
    const auto red = f->at(800, 300);
    EXPECT_TRUE(red[0] >= 60 && red[0] <= 0xe0 - 40 && red[0] > red[1] + 30) << "outside the rectangle: " << red[0] << " " << red[1] << " " << red[2];
    ASSERT_TRUE(xdo({"mouseup", "1"}));
    program_.reset();
  }
};

TEST_F(SeeThrough, WithoutACompositorTheBubbleAndTheAreaShowOnTheScreen) {
  if (!prepare()) GTEST_SKIP() << "import, xcompmgr, the test windows or openbox are missing";
  round(false);
}

TEST_F(SeeThrough, UnderACompositorTheBubbleAndTheAreaShowOnTheScreen) {
  if (!prepare()) GTEST_SKIP() << "import, xcompmgr, the test windows or openbox are missing";
  ASSERT_TRUE(start_compositor());
  round(true);
}

// The camera bubble under a window manager: X11 cannot keep a window out of a display's picture, so
// the bubble is hidden while the display it is on is recorded (the camera has its own track), and it
// is gone once the take stops: not over the library; back with the bar; away with the camera off.
TEST_F(RecordingFlow, TheCameraBubbleStaysOutOfADisplayTakeAndGoesWithIt) {
  if (auto why = start_window_manager(); !why.empty()) GTEST_SKIP() << why;
  launch();
  ASSERT_TRUE(wait_page("main", "return document.querySelector('[data-testid=camera-toggle]') !== null"));
  if (page("main", "return document.querySelector('[data-testid=camera-toggle]').getAttribute('aria-pressed');") != json::Value("true"))
    click("main", "[data-testid=camera-toggle]");
  ASSERT_TRUE(visible("webcam-preview")) << "the bubble shows with the camera on";
  ASSERT_TRUE(wait_page("webcam-preview", "return document.querySelector('[data-testid=webcam-frame]') !== null"));
  auto st = program_->state();
  ASSERT_TRUE(st);
  const json::Value* b = window_of(*st, "webcam-preview");
  ASSERT_TRUE(b);
  const int bx = static_cast<int>(b->find("x")->as_number()) + 160, by = static_cast<int>(b->find("y")->as_number()) + 130;
  grab_screen("bubble-before-take");

  click("main", "[data-testid=record]");
  ASSERT_TRUE(visible("recording-controls", true, std::chrono::seconds(30))) << text("main", "[data-testid=notice]");
  EXPECT_TRUE(visible("webcam-preview", false, std::chrono::seconds(2))) << "the bubble is in the take's picture";
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_TRUE(visible("webcam-preview", false, std::chrono::milliseconds(100)));
  grab_screen("bubble-during-take");
  click("recording-controls", "[data-testid=stop]");
  ASSERT_TRUE(wait_page("main", "return document.body.dataset.page === 'library'", std::chrono::seconds(90))) << text("main", "[data-testid=notice]");
  // Gone after the take, and it stays gone.
  EXPECT_TRUE(visible("webcam-preview", false));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(visible("webcam-preview", false, std::chrono::milliseconds(100))) << "the bubble came back over the library";
  grab_screen("library-after-take-without-bubble");

  // The take's picture has the desktop's black where the bubble was.
  auto dirs = project_dirs(projects_);
  ASSERT_EQ(dirs.size(), 1u);
  auto f = frame_at(dirs.front() / "media/screen/preview.mp4", 1.0, dir_ / "ffmpeg.log");
  ASSERT_TRUE(f);
  const int fx = bx * f->width / 1920, fy = by * f->height / 1080;
  for (auto [dx, dy] : std::vector<std::pair<int, int>>{{0, 0}, {-100, -80}, {100, 80}}) {
    auto px = f->at(fx + dx * f->width / 1920, fy + dy * f->height / 1080);
    EXPECT_TRUE(near_colour(px, {0, 0, 0}, 40)) << "the bubble is in the take at " << dx << "," << dy << ": " << px[0] << " " << px[1] << " " << px[2];
  }
  EXPECT_EQ(str(manifest_of(dirs.front()), {"media", "webcamPreview"}), "media/webcam/preview.mp4") << "the camera has its own track";

  // Back on the bar the bubble is back; with the camera off it goes.
  click("main", "[aria-label='Back to the recording bar']");
  ASSERT_TRUE(wait_page("main", "return document.body.dataset.page === 'bar'"));
  EXPECT_TRUE(visible("webcam-preview"));
  ASSERT_TRUE(wait_page("webcam-preview", "return document.querySelector('[data-testid=webcam-frame]') !== null"));
  click("main", "[data-testid=camera-toggle]");
  EXPECT_TRUE(visible("webcam-preview", false));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_TRUE(visible("webcam-preview", false, std::chrono::milliseconds(100)));
}

TEST_F(RecordingFlow, AFullDiskShowsTheMessageAndRecordsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting the small disk needs root";
  fs::path tiny = dir_ / "tiny";
  fs::create_directories(tiny);
  if (mount("tmpfs", tiny.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0700") != 0)
    GTEST_SKIP() << "no tmpfs could be mounted: " << std::strerror(errno);
  mounted_ = tiny.string();
  fs::create_directories(dir_ / "home/.config/quorvan");
  std::ofstream(dir_ / "home/.config/quorvan/settings.json") << R"({"recordingsDir": ")" << tiny.string() << R"("})";
  launch();
  click("main", "[data-testid=record]");
  ASSERT_TRUE(wait_page("main", "return document.querySelector('[data-testid=notice]') !== null"));
  EXPECT_NE(text("main", "[data-testid=notice]").find("Not enough free space to record"), std::string::npos)
      << text("main", "[data-testid=notice]");
  shot("main", "recording-bar-disk-full");
  EXPECT_FALSE(visible("countdown", true, std::chrono::milliseconds(1500)));
  EXPECT_EQ(page("main", "return await c.invoke('is_multi_track_recording');"), json::Value(false));
  EXPECT_TRUE(project_dirs(tiny).empty());
}

// A logout while a take runs, as a person's session ends: the take is started with the mouse under
// openbox, paused once and resumed with the controls' button, then the session sends its signal. The
// take stops as a stop does and the program ends with its usual code (the time it took is printed);
// started again, the program offers nothing for recovery and the library opens the take as a stopped one (the
// previews with their sound, every track's playlist, the pause cut). A second SIGTERM while the take
// stops ends the program at once: the take is then offered for recovery, and Recover brings it back.
TEST_F(RecordingFlow, ALogoutStopsTheTakeAsAStopDoesBeforeTheProgramEnds) {
  if (auto why = start_window_manager(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    std::string name;
    bool whole_group;          // to the program's web processes too, as a logout signals every process of the session
    std::vector<int> signals;  // sent together
    bool again;                // a second SIGTERM once the stop is under way
  };
  const Case cases[] = {
      {"SIGTERM", false, {SIGTERM}, false},
      {"a logout's SIGTERM and SIGHUP to every process", true, {SIGTERM, SIGHUP}, false},
      {"Ctrl+C", false, {SIGINT}, false},
      {"SIGTERM twice", false, {SIGTERM}, true},
  };
  const std::string stopping_line = "[Recording] The process ends: stopping the recording";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ / "quorvan.log", std::ios::trunc).close();
    // The stop's ffmpeg runs may take seconds to start on a busy machine: the orderly end gets longer
    // than a logout gives it (the benchmark holds it to the real bound).
    launch({{"QUORVAN_END_BOUND_MS", "20000"}});
    use_sine_microphone();
    click("main", "[data-testid=record]");
    ASSERT_TRUE(visible("recording-controls", true, std::chrono::seconds(30))) << text("main", "[data-testid=notice]");
    ASSERT_TRUE(
        wait_page("recording-controls", "return Number(document.body.dataset.elapsed) >= 2", std::chrono::seconds(20)));
    click("recording-controls", "[data-testid=pause]");
    ASSERT_TRUE(wait_page("recording-controls", "return document.body.dataset.paused === 'true'"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The pointer leaves the button first: a move to where it already is never ends for `--sync`.
    ASSERT_TRUE(xdo({"mousemove", "5", "5"}));
    click("recording-controls", "[data-testid=pause]");
    ASSERT_TRUE(wait_page("recording-controls", "return document.body.dataset.paused === 'false'"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    auto dirs = project_dirs(projects_);
    ASSERT_EQ(dirs.size(), 1u);
    const fs::path take = dirs.front();

    const pid_t pid = program_->pid();
    const auto signalled = Clock::now();
    for (int s : c.signals) ::kill(c.whole_group ? -pid : pid, s);
    std::optional<Clock::time_point> second;
    if (c.again) {
      const auto until = Clock::now() + std::chrono::seconds(2);
      while (read_all(dir_ / "quorvan.log").find(stopping_line) == std::string::npos && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      second = Clock::now();
      ::kill(pid, SIGTERM);
    }
    const auto status = program_->wait_for_exit(std::chrono::seconds(10));
    const double took = std::chrono::duration<double>(Clock::now() - signalled).count();
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    std::printf("%s: the program ended %.3f s after the signal\n", c.name.c_str(), took);
    EXPECT_NE(read_all(dir_ / "quorvan.log").find(stopping_line), std::string::npos) << "the take was not stopped";
    program_.reset();  // and what is left of its group, as a logout's SIGKILL
    if (c.again) {
      EXPECT_EQ(*status, 128 + SIGTERM) << "the second signal did not end it at once";
      EXPECT_LT(std::chrono::duration<double>(Clock::now() - *second).count(), 0.5);
      // What is on disk stays recoverable: offered at the next start, Recover brings it back.
      launch();
      ASSERT_TRUE(wait_page("main", "return document.querySelector('[data-testid=recovery-offer]') !== null"));
      EXPECT_NE(text("main", "[data-testid=recovery-offer]").find(take.filename().string()), std::string::npos);
      page("main",
           "[...document.querySelectorAll('[data-testid=recovery-offer] button')].find((b) => b.textContent === "
           "'Recover')"
           ".dataset.testid = 'offer-recover'; return null;");
      click("main", "[data-testid=offer-recover]");
      ASSERT_TRUE(wait_page("main", "return document.body.dataset.page === 'library'", std::chrono::seconds(90)));
      ASSERT_TRUE(wait_page("main", "return document.querySelector('.project.current') !== null"));
      EXPECT_EQ(text("main", ".project.current .badge"), "Recovered");
      EXPECT_EQ(str(manifest_of(take), {"media", "screenPreview"}), "media/screen/preview_muxed.mp4");
    } else {
      EXPECT_EQ(*status, 0) << "not the usual exit (128 + n: killed by signal n)";
      // Stopped as a stop does: no unfinished segment, the reserve given up, every playlist written.
      for (const char* track : {"screen", "mic"}) {
        const fs::path segs = take / "media" / track / "segments";
        EXPECT_TRUE(fs::exists(segs / "playlist.m3u8")) << track;
        for (const auto& e : fs::directory_iterator(segs))
          EXPECT_FALSE(e.path().filename().string().ends_with(".partial")) << e.path();
      }
      EXPECT_FALSE(fs::exists(take / ".quorvan-space-reserve"));
      auto m = manifest_of(take);
      EXPECT_EQ(str(m, {"media", "screenPreview"}), "media/screen/preview_muxed.mp4");
      EXPECT_EQ(str(m, {"media", "micPreview"}), "media/mic/preview.m4a");
      EXPECT_EQ(run_output({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                            (take / "media/screen/preview_muxed.mp4").string()},
                           dir_ / "ffprobe.log")
                    .value_or(""),
                "video\naudio\n");
      const json::Value* segs = m.find("editing")->find("segments");
      ASSERT_TRUE(segs && segs->is_array());
      ASSERT_EQ(segs->as_array().size(), 2u) << "cut around the one pause: " << json::write_compact(*segs);
      EXPECT_GT(segs->as_array()[1].find("start")->as_number() - segs->as_array()[0].find("end")->as_number(), 1.0);

      // Started again: nothing to recover, and the library opens the take with its sound.
      launch();
      EXPECT_EQ(page("main", "return await c.invoke('list_recoverable_projects');"), json::Value(json::Array{}));
      click("main", "[data-testid=open-library]");
      ASSERT_TRUE(wait_page("main", "return document.body.dataset.page === 'library'"));
      ASSERT_TRUE(wait_page("main", "return document.querySelectorAll('[data-testid=project]').length === 1"));
      EXPECT_EQ(page("main", "return document.querySelector('[data-testid=recovery-offer]') === null;"),
                json::Value(true));
      if (&c == &cases[0]) shot("main", "library-after-logout");
      click("main", "[data-testid=open-project]");
      ASSERT_TRUE(wait_page("main", "return document.body.dataset.page === 'editor'"));
      ASSERT_TRUE(wait_page("main",
                            "return !!window.__qvEditor && window.__qvEditor.engine.media.screen.readyState >= 2",
                            std::chrono::seconds(60)))
          << "the editor did not load the take: " << json::write_compact(page("main", kPlayerState));
      // The page sounds once a click starts playback: the sound starts with the picture.
      click("main", "[data-testid=play]");
      EXPECT_TRUE(wait_page("main", "return window.__qvEditor.engine.soundStarts > 0;", std::chrono::seconds(20)))
          << "the editor plays the take without its sound: " << json::write_compact(page("main", kPlayerState));
    }
    program_.reset();
    std::error_code ec;
    fs::remove_all(projects_, ec);
  }
}

// An interrupted take: a manifest without previews and a screen track of two segments.
TEST_F(RecordingFlow, AnInterruptedTakeIsOfferedForRecoveryOrDiscarding) {
  struct Case {
    std::string action;  // the button pressed
    bool kept;
  };
  for (const auto& c : std::vector<Case>{{"Recover", true}, {"Discard", false}}) {
    SCOPED_TRACE(c.action);
    fs::path project = projects_ / ("Main Display 2026-01-01 10.00 " + c.action);
    fs::path segs = project / "media/screen/segments";
    fs::create_directories(segs);
    ASSERT_TRUE(run_output({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-t", "2", "-c:v", "libx264",
                            "-pix_fmt", "yuv420p", "-g", "30", "-f", "hls", "-hls_time", "1", "-hls_segment_type", "fmp4",
                            "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename", (segs / "seg_%d.m4s").string(),
                            (segs / "playlist.m3u8").string()},
                           dir_ / "ffmpeg.log"));
    ASSERT_TRUE(fs::exists(segs / "init.mp4"));
    // A segment that is no file (a FIFO) is left out, and the library names it.
    ASSERT_EQ(::mkfifo((segs / "seg_9.m4s").c_str(), 0600), 0);
    auto m = models::ProjectManifest::create();
    std::ofstream(project / "project.json") << json::to_pretty(m);
    launch();
    ASSERT_TRUE(wait_page("main", "return document.querySelector('[data-testid=recovery-offer]') !== null"));
    EXPECT_NE(text("main", "[data-testid=recovery-offer]").find(project.filename().string()), std::string::npos);
    if (c.kept) shot("main", "recording-bar-recovery-offer");
    page("main", "[...document.querySelectorAll('[data-testid=recovery-offer] button')].find((b) => b.textContent === '" + c.action +
                     "').dataset.testid = 'offer-action'; return null;");
    click("main", "[data-testid=offer-action]");
    if (c.kept) {
      ASSERT_TRUE(wait_page("main", "return document.body.dataset.page === 'library'", std::chrono::seconds(60)));
      ASSERT_TRUE(wait_page("main", "return document.querySelector('.project.current') !== null"));
      EXPECT_EQ(page("main", "return document.querySelector('.project.current').dataset.path;"), json::Value(project.string()));
      EXPECT_TRUE(fs::exists(project / "media/screen/preview.mp4"));
      const std::string told = text("main", "[data-testid=library-message]");
      EXPECT_NE(told.find("The interrupted take was recovered."), std::string::npos) << told;
      EXPECT_NE(told.find("media/screen/segments/seg_9.m4s"), std::string::npos) << told;
    } else {
      ASSERT_TRUE(wait_page("main", "return document.querySelector('[data-testid=recovery-offer]') === null"));
      EXPECT_FALSE(fs::exists(project));
    }
    program_.reset();
    std::error_code ec;
    fs::remove_all(projects_, ec);
  }
}

// What a person does after a crash, with the mouse alone on windows managed by openbox: a take paused
// once and killed comes back with Recover as a stopped take would (its sound in the preview the editor
// plays, the pause cut out), and merged with a second paused take the pauses stay cut.
TEST_F(RecordingFlow, RecoverAndMergeWithThePointerKeepThePausesCutAndTheSound) {
  if (!program_on_path("openbox")) GTEST_SKIP() << "openbox is needed";
  struct Group {
    pid_t pid;
    ~Group() {
      if (pid > 0) end_group(pid);
    }
  } wm{spawn({"openbox"}, {{"PATH", std::getenv("PATH")}, {"DISPLAY", desktop_.display()}, {"HOME", (dir_ / "home").string()}},
             dir_ / "openbox.log")};
  ASSERT_GT(wm.pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto stream_types = [&](const fs::path& file) {
    return run_output({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file.string()},
                      dir_ / "ffprobe.log")
        .value_or("");
  };
  using Clips = std::vector<std::pair<double, double>>;
  auto clips_of = [&](const fs::path& project) {
    Clips out;
    const json::Value m = manifest_of(project);
    const json::Value* segs = m.find("editing")->find("segments");
    if (segs && segs->is_array())
      for (const auto& s : segs->as_array()) out.emplace_back(s.find("start")->as_number(), s.find("end")->as_number());
    return out;
  };
  auto length = [](const Clips& c) {
    double t = 0;
    for (auto [a, b] : c) t += b - a;
    return t;
  };
  // Records with one pause of about 1.5 s made with the controls' button.
  auto record_with_pause = [&] {
    click("main", "[data-testid=record]");
    ASSERT_TRUE(visible("recording-controls", true, std::chrono::seconds(30))) << text("main", "[data-testid=notice]");
    ASSERT_TRUE(wait_page("recording-controls", "return Number(document.body.dataset.elapsed) >= 2", std::chrono::seconds(20)));
    click("recording-controls", "[data-testid=pause]");
    ASSERT_TRUE(wait_page("recording-controls", "return document.body.dataset.paused === 'true'"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The pointer leaves the button first: a move to where it already is never ends for `--sync`.
    ASSERT_TRUE(xdo({"mousemove", "5", "5"}));
    click("recording-controls", "[data-testid=pause]");
    ASSERT_TRUE(wait_page("recording-controls", "return document.body.dataset.paused === 'false'"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  };

  // The first take: paused once, then the program is killed.
  launch();
  use_sine_microphone();
  record_with_pause();
  if (HasFatalFailure()) return;
  program_->crash();
  program_.reset();
  auto dirs = project_dirs(projects_);
  ASSERT_EQ(dirs.size(), 1u);
  const fs::path first = dirs.front();
  EXPECT_FALSE(manifest_of(first).find("media")->find("screenPreview")->is_string()) << "killed before its stop";

  // Started again, the bar offers the take; Recover brings it back.
  launch();
  ASSERT_TRUE(wait_page("main", "return document.querySelector('[data-testid=recovery-offer]') !== null"));
  shot("main", "gui-recovery-offer");
  page("main", "[...document.querySelectorAll('[data-testid=recovery-offer] button')].find((b) => b.textContent === 'Recover')"
               ".dataset.testid = 'offer-recover'; return null;");
  click("main", "[data-testid=offer-recover]");
  ASSERT_TRUE(wait_page("main", "return document.body.dataset.page === 'library'", std::chrono::seconds(90)));
  ASSERT_TRUE(wait_page("main", "return document.querySelector('.project.current') !== null"));
  shot("main", "gui-library-after-recover");
  EXPECT_EQ(text("main", ".project.current .badge"), "Recovered");
  {
    auto m = manifest_of(first);
    EXPECT_EQ(str(m, {"media", "screenPreview"}), "media/screen/preview_muxed.mp4");
    EXPECT_EQ(stream_types(first / "media/screen/preview_muxed.mp4"), "video\naudio\n") << "the editor plays it with its sound";
  }
  const Clips recovered = clips_of(first);
  ASSERT_EQ(recovered.size(), 2u) << "cut around the one pause";
  EXPECT_GT(recovered[1].first - recovered[0].second, 1.0);

  // The second take, stopped with the controls.
  click("main", "[aria-label='Back to the recording bar']");
  ASSERT_TRUE(wait_page("main", "return document.body.dataset.page === 'bar'"));
  record_with_pause();
  if (HasFatalFailure()) return;
  click("recording-controls", "[data-testid=stop]");
  ASSERT_TRUE(wait_page("main", "return document.body.dataset.page === 'library'", std::chrono::seconds(90)))
      << text("main", "[data-testid=notice]");
  ASSERT_TRUE(wait_page("main", "return document.querySelectorAll('[data-testid=project]').length === 2"));
  EXPECT_EQ(text("main", ".project.current .badge"), "Just recorded");
  dirs = project_dirs(projects_);
  ASSERT_EQ(dirs.size(), 2u);
  const fs::path second = dirs[0] == first ? dirs[1] : dirs[0];
  const Clips stopped = clips_of(second);
  ASSERT_EQ(stopped.size(), 2u);

  // Both chosen with their boxes, then Merge.
  for (const fs::path& p : {first, second}) click("main", "[data-path=" + json::write_compact(json::Value(p.string())) + "] .pick");
  ASSERT_TRUE(wait_page("main", "return document.querySelector('[data-testid=merge]') !== null"));
  shot("main", "gui-library-merge-chosen");
  click("main", "[data-testid=merge]");
  ASSERT_TRUE(wait_page("main", "return document.querySelectorAll('[data-testid=project]').length === 3", std::chrono::seconds(120)))
      << text("main", "[data-testid=library-message]");
  shot("main", "gui-library-after-merge");
  const fs::path merged = projects_ / (first.filename().string() + " merged");
  ASSERT_TRUE(fs::exists(merged / "project.json")) << "named after the first take";
  EXPECT_NE(text("main", ".project.current .name").find(" merged"), std::string::npos);
  const Clips joined = clips_of(merged);
  ASSERT_EQ(joined.size(), 4u);
  EXPECT_NEAR(length(joined), length(recovered) + length(stopped), 0.05) << "the pauses stay cut";
  EXPECT_GT(joined[3].first - joined[2].second, 1.0);
}

}  // namespace
