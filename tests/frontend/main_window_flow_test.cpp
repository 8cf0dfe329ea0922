// The main window with the mouse alone, as a person uses it: the real program under the openbox window
// manager on an X server of its own, with and without a compositing manager (xcompmgr), every step a
// real pointer click (xdotool) at the place the page shows the control. Recording bar → library →
// Edit (opening writes nothing) → Play across two cuts (the time runs in real time and the microphone is
// heard on the sound server's sink) → Back (the
// library shows in the same main window, the editor's title bar is gone) → bar → Settings. And a main
// window closed through the window manager comes back on a second launch. Screenshots of the whole
// screen at each step go to build/main-window-screenshots.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/json/value.hpp"
#include "shell/program.hpp"

namespace {

using namespace quorvan;
using namespace quorvan::testing;

// A take as the stop leaves it: a 10 s screen preview (a moving test picture), the microphone's own
// preview (a 440 Hz tone), two pauses (3.5 s to 4.5 s and 6.5 s to 7.5 s) cut out of the edit.
void make_take(const fs::path& project, const fs::path& logs) {
  fs::create_directories(project / "media" / "screen" / "segments");
  fs::create_directories(project / "media" / "mic" / "segments");
  fs::create_directories(project / "cursor");
  ASSERT_EQ(run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=10", "-c:v", "libx264", "-preset",
                 "veryfast", "-pix_fmt", "yuv420p", "-g", "30", "-movflags", "+faststart", (project / "media" / "screen" / "preview.mp4").string()},
                logs / "ffmpeg.log"),
            0);
  ASSERT_EQ(run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=10", "-ac", "1", "-c:a",
                 "aac", "-b:a", "128k", (project / "media" / "mic" / "preview.m4a").string()},
                logs / "ffmpeg.log"),
            0);
  std::ofstream(project / "cursor" / "mousemoves.json") << "[]";
  std::ofstream(project / "cursor" / "mouseclicks.json") << "[]";
  std::ofstream(project / "cursor" / "keystrokes.json") << "[]";
  std::ofstream(project / "project.json") << R"({
  "version": 3, "createdAt": "2026-01-01T10:00:00+00:00", "modifiedAt": "2026-01-01T10:00:00+00:00", "appVersion": "0.1.5",
  "recording": {"durationSeconds": 10.0, "originalWidth": 1280, "originalHeight": 720, "recordingScale": 1.0, "fps": 30,
    "sourceName": "Display 1", "sourceType": "display", "sessionStartTimeNs": 1000,
    "trackFirstTimestamps": {"screen": 1000, "webcam": 0, "mic": 1000, "cursor": 1000}},
  "media": {"screenSegmentsDir": "media/screen/segments", "screenPreview": "media/screen/preview.mp4", "webcamSegmentsDir": null,
    "webcamPreview": null, "micSegmentsDir": "media/mic/segments", "micPreview": "media/mic/preview.m4a", "cursorDir": "cursor", "inputDir": "cursor"},
  "editing": {"segments": [{"id": "first", "start": 0.0, "end": 3.5}, {"id": "second", "start": 4.5, "end": 6.5}, {"id": "third", "start": 7.5, "end": 10.0}],
    "zoomKeyframes": [], "masks": [],
    "videoStyle": {"aspectRatio": "auto", "backgroundType": "color", "backgroundValue": "#202830", "backgroundBlur": 0,
      "padding": 8, "borderRadius": 12, "shadowIntensity": 0.75, "shadowAngle": 90, "shadowDistance": 25, "shadowBlur": 20,
      "shadowIsDirectional": false, "deviceFrame": null},
    "cursorSettings": {"enabled": false, "size": 1.5, "smoothing": 0.3, "showClicks": true, "clickEffect": null, "useSpring": true, "spring": null},
    "zoomSettings": null, "webcamSettings": null, "shortcutOverlay": null, "motionBlur": null, "audioSettings": {"enhanceAudio": false},
    "zoomEnabled": true, "playheadPosition": 0.0, "autoZoomConfig": null, "zoomGenerated": false}
})";
}

// The loudest sample of what reached the sink while `seconds` passed (16-bit mono), or -1.
int sink_peak(const fs::path& log, double seconds) {
  const char* pulse = std::getenv("PULSE_SERVER");
  if (!pulse) return -1;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  auto env = tool_env("");
  env["PULSE_SERVER"] = pulse;
  pid_t pid = spawn({"parec", "--device=@DEFAULT_MONITOR@", "--raw", "--format=s16le", "--channels=1", "--rate=48000", "--latency-msec=50"},
                    env, log, p[1], true);
  close(p[1]);
  std::string pcm;
  char buf[65536];
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (Clock::now() < deadline) {
    pollfd pf{p[0], POLLIN, 0};
    if (poll(&pf, 1, 50) <= 0) continue;
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    pcm.append(buf, static_cast<std::size_t>(n));
  }
  end_group(pid);
  close(p[0]);
  int peak = 0;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    int v = static_cast<std::int16_t>(static_cast<unsigned char>(pcm[i]) | (static_cast<unsigned char>(pcm[i + 1]) << 8));
    peak = std::max(peak, std::abs(v));
  }
  return peak;
}

struct Desk {
  const char* name;
  bool compositor;
};

class MainWindowFlow : public ::testing::TestWithParam<Desk> {
 protected:
  void SetUp() override {
    dir_ = make_test_folder("quorvan-mw-");
    if (!fs::exists(fs::path(QUORVAN_BINARY_DIR) / "quorvan")) GTEST_SKIP() << "the quorvan program is not built";
    for (const char* tool : {"xdotool", "ffmpeg", "openbox"})
      if (!program_on_path(tool)) GTEST_SKIP() << tool << " is needed";
    if (GetParam().compositor && !program_on_path("xcompmgr")) GTEST_SKIP() << "xcompmgr is needed";
    std::string why = desktop_.start(dir_);
    if (!why.empty()) GTEST_SKIP() << why;
    shots_ = fs::path(QUORVAN_BINARY_DIR) / "main-window-screenshots";
    fs::create_directories(shots_);
    projects_ = dir_ / "home" / "Videos" / "Quorvan";
    auto env = tool_env(desktop_.display());
    env["HOME"] = (dir_ / "home").string();
    env["DBUS_SESSION_BUS_ADDRESS"] = desktop_.bus();
    wm_ = spawn({"openbox", "--sm-disable"}, env, dir_ / "openbox.log");
    ASSERT_GT(wm_, 0);
    // The window manager owns the screen once it has set its check window on the root.
    bool managed = false;
    for (int i = 0; i < 100 && !managed; ++i) {
      const fs::path out = dir_ / "xprop.out";
      fs::remove(out);
      pid_t xprop = spawn({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, tool_env(desktop_.display()), out);
      managed = wait_exit(xprop, std::chrono::seconds(5)) == 0 && read_all(out).find("window id") != std::string::npos;
      if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(managed) << "openbox did not take the screen";
    if (GetParam().compositor) {
      compositor_ = spawn({"xcompmgr", "-n"}, tool_env(desktop_.display()), dir_ / "xcompmgr.log");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  void TearDown() override {
    if (HasFailure() && program_)
      if (auto st = program_->state())
        for (const auto& l : journal_of(*st)) std::cerr << "journal: " << l << "\n";
    program_.reset();
    end_group(compositor_);
    end_group(wm_);
    if (HasFailure())
      for (const auto& e : fs::directory_iterator(dir_))
        if (e.path().extension() == ".log") {
          std::string all = read_all(e.path());
          std::cerr << "---- " << e.path().filename().string() << "\n" << all.substr(all.size() > 6000 ? all.size() - 6000 : 0) << "\n";
        }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::map<std::string, std::string> program_env() {
    std::map<std::string, std::string> env = {{"QUORVAN_LOG", "info"}};
    if (const char* p = std::getenv("PULSE_SERVER")) env["PULSE_SERVER"] = p;
    return env;
  }
  Program& launch() {
    program_ = std::make_unique<Program>(desktop_, dir_ / "home", dir_ / "run", dir_ / "control.sock", dir_ / "quorvan.log", program_env());
    EXPECT_TRUE(program_->wait_ready()) << "the program did not get ready";
    EXPECT_TRUE(wait_page("return document.body.dataset.ready === 'true'"));
    EXPECT_TRUE(main_window([](const json::Value& w) { return w.find("visible")->as_bool(); })) << "the main window did not show";
    return *program_;
  }

  json::Value page(const std::string& js) {
    std::string error;
    auto v = program_->eval("main", kClient + js, &error);
    EXPECT_TRUE(v.has_value()) << error << ": " << js;
    return v.value_or(json::Value());
  }
  bool wait_page(const std::string& js, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return program_->wait_page("main", kClient + js, limit);
  }
  bool on_page(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_page("return document.body.dataset.page === " + js_string(name), limit);
  }
  // Waits until the main window's state (from the shell) satisfies `pred`.
  bool main_window(const std::function<bool(const json::Value&)>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return program_->wait_state(
        [&](const json::Value& s) {
          const json::Value* w = window_of(s, "main");
          return w && pred(*w);
        },
        limit);
  }

  bool xdo(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = spawn(argv, tool_env(desktop_.display()), dir_ / "xdotool.log");
    return wait_exit(pid, std::chrono::seconds(15)) == 0;
  }
  // The screen point of an element's centre: the window's place, the page's place in the window (below
  // the editor's title bar), the element's place in the page.
  std::optional<std::pair<int, int>> where(const std::string& selector) {
    auto r = page("const e = document.querySelector(" + js_string(selector) +
                  "); if (!e) return null; const b = e.getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2];");
    if (!r.is_array()) return std::nullopt;
    auto s = program_->state();
    const json::Value* w = s ? window_of(*s, "main") : nullptr;
    if (!w) return std::nullopt;
    int x = static_cast<int>(w->find("x")->as_number() + w->find("viewX")->as_number() + r.as_array()[0].as_number());
    int y = static_cast<int>(w->find("y")->as_number() + w->find("viewY")->as_number() + r.as_array()[1].as_number());
    return std::pair{x, y};
  }
  // Each page resizes and centres the window: wait (bounded) until its place holds still.
  void settle() {
    std::string last;
    for (int i = 0; i < 30; ++i) {
      auto s = program_->state();
      const json::Value* w = s ? window_of(*s, "main") : nullptr;
      std::string now = w ? json::write_compact(json::Value(json::Array{*w->find("x"), *w->find("y"), *w->find("width"), *w->find("height")}))
                          : std::string();
      if (!now.empty() && now == last) return;
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  }
  void click(const std::string& selector) {
    settle();
    auto at = where(selector);
    ASSERT_TRUE(at) << "no " << selector << " on the page";
    ASSERT_TRUE(xdo({"mousemove", "--sync", std::to_string(at->first), std::to_string(at->second)}));
    ASSERT_TRUE(xdo({"click", "1"}));
  }
  // The whole screen, window manager and title bars included.
  void screen_shot(const std::string& step) {
    fs::path png = shots_ / (std::string(GetParam().name) + "-" + step + ".png");
    fs::remove(png);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pid_t pid = spawn({"import", "-window", "root", png.string()}, tool_env(desktop_.display()), dir_ / "import.log");
    EXPECT_EQ(wait_exit(pid, std::chrono::seconds(30)), 0) << step;
  }
  double playhead() {
    auto v = page("return window.__qvEditor ? window.__qvEditor.engine.time : null;");
    return v.is_number() ? v.as_number() : NAN;
  }
  std::string text(const std::string& selector) {
    auto v = page("const e = document.querySelector(" + js_string(selector) + "); return e ? e.textContent : null;");
    return v.is_string() ? v.as_string() : "";
  }

  fs::path dir_, shots_, projects_;
  Desktop desktop_;
  std::unique_ptr<Program> program_;
  pid_t wm_ = -1, compositor_ = -1;
};

TEST_P(MainWindowFlow, BarLibraryEditPlayBackBarSettings) {
  const fs::path take = projects_ / "Display 2026-01-01 10.00";
  make_take(take, dir_);
  const std::string manifest_before = read_all(take / "project.json");
  launch();
  ASSERT_TRUE(on_page("bar"));
  // Once the bar stands still and its page has drawn.
  settle();
  page("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
  screen_shot("1-bar");

  click("[data-testid=open-library]");
  ASSERT_TRUE(on_page("library"));
  ASSERT_TRUE(wait_page("return document.querySelectorAll('[data-testid=project]').length === 1"));
  // The length of the edit: 10 s recorded, 2 s of it paused and cut.
  EXPECT_TRUE(wait_page("const e = document.querySelector('[data-testid=project-length]'); return !!e && e.textContent === '0:08';"))
      << text("[data-testid=project-length]");
  screen_shot("2-library");

  click("[data-testid=open-project]");
  ASSERT_TRUE(on_page("editor"));
  ASSERT_TRUE(wait_page("return !!window.__qvEditor && window.__qvEditor.engine.media.screen.readyState >= 2", std::chrono::seconds(60)))
      << "the editor did not load the take";
  // The editor's title bar: the menu shows in it, and the page (its Back arrow among it) starts below it.
  ASSERT_TRUE(main_window([](const json::Value& w) {
    return w.find("editorChrome")->as_bool() && w.find("menuBarShown")->as_bool() && w.find("viewY")->as_number() > 0;
  })) << "no title bar with the menu above the page";
  // Opening the take wrote nothing.
  EXPECT_EQ(read_all(take / "project.json"), manifest_before) << "opening the take changed its project";
  screen_shot("3-editor");

  // Ten frames a press, pressed faster than the preview seeks: nine presses are 90 frames at 30 a second.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(xdo({"key", "shift+Right"}));
  EXPECT_TRUE(wait_page("return Math.abs(window.__qvEditor.engine.time - 3.0) < 0.02 && window.__qvEditor.engine.media.screen.seeking === false;",
                        std::chrono::seconds(10)))
      << "nine steps of ten frames ended at " << playhead();
  // While the preview stands, the spare player waits for the next clip: with the cut half a second
  // away, half a second before its start (Play starts it with the picture, and it comes to the clip's
  // start at the cut). Play finds it there: its jump can take longer than that on a busy machine.
  EXPECT_TRUE(wait_page("const s = window.__qvEditor.engine.media.spare; return Math.abs(s.currentTime - 4.0) < 1e-3 && !s.seeking && s.readyState >= 2;",
                        std::chrono::seconds(10)))
      << "the spare player does not wait at the next clip: "
      << json::write_compact(page("const s = window.__qvEditor.engine.media.spare; return [s.currentTime, s.seeking, s.readyState];"));

  // The sink is quiet before the preview plays (so that what it hears next is the preview).
  const int quiet = sink_peak(dir_ / "parec.log", 0.8);
  if (quiet >= 0) {
    EXPECT_LT(quiet, 1000) << "the sound server's sink is not quiet before playing";
  }

  click("[data-testid=play]");
  ASSERT_TRUE(wait_page("return window.__qvEditor.engine.playing;", std::chrono::seconds(5))) << text(".preview-loading.error");
  // On the edit's clock: the pauses from 3.5 s to 4.5 s and from 6.5 s to 7.5 s are cut. From 3 s the
  // playhead crosses both cuts in 3.5 s, and loses at most a frame at each.
  auto edit_time = [](double t) { return t <= 3.5 ? t : t < 4.5 ? 3.5 : t <= 6.5 ? t - 1 : t < 7.5 ? 5.5 : t - 2; };
  // The 3.5 s run from the first reading to the second (each reading asks the page, which takes a
  // moment of its own; the reading's moment is taken as the middle of the asking).
  auto read_at = [&](Clock::time_point& when) {
    const auto before = Clock::now();
    const double t = edit_time(playhead());
    when = before + (Clock::now() - before) / 2;
    return t;
  };
  Clock::time_point started, ended;
  const double from = read_at(started);
  // The tone of the microphone, as the sound server's sink gets it while the preview plays.
  const int peak = sink_peak(dir_ / "parec.log", 2.0);
  std::this_thread::sleep_until(started + std::chrono::milliseconds(3500));
  const double to = read_at(ended);
  screen_shot("4-playing");
  const double took = std::chrono::duration<double>(ended - started).count();
  EXPECT_GE(to - from, 3.3 * took / 3.5) << "the time went from " << from << " to " << to << " in " << took
                                         << " s (source time " << playhead() << "); " << text(".preview-loading.error");
  // The picture keeps to the clock at both cuts: the waiting player takes over, at most a frame behind
  // the clock in the moments after each switch.
  const auto cuts = page("return window.__qvEditor.engine.cuts;");
  // What a failed run is read with, beside the others: how each switch was made and how late.
  std::cout << "the switches: " << json::write_compact(cuts) << std::endl;
  int spares = 0;
  for (const auto& c : cuts.is_array() ? cuts.as_array() : json::Array{}) {
    if (c.find("how")->as_string() != "spare") continue;
    ++spares;
    EXPECT_LE(c.find("late")->as_number(), 1.0 / 30 + 0.005)
        << "the picture fell behind the clock at a cut: " << json::write_compact(cuts);
  }
  EXPECT_TRUE(cuts.is_array() && cuts.as_array().size() == 2u && spares == 2)
      << "not two switches to a waiting player: " << json::write_compact(cuts);
  if (peak >= 0) {
    EXPECT_GT(peak, 1000) << "no sound reached the sink";
  }
  EXPECT_TRUE(page("return window.__qvEditor.engine.soundReady;").as_bool())
      << "the editor plays the take without its sound (" << page("return window.__qvEditor.engine.soundState;").as_string() << ")";
  EXPECT_EQ(text(".preview-loading.error"), "");

  click("[aria-label='Back to the library']");
  ASSERT_TRUE(on_page("library")) << "Back did not lead to the library";
  EXPECT_TRUE(main_window([](const json::Value& w) {
    return w.find("visible")->as_bool() && !w.find("editorChrome")->as_bool() && !w.find("menuBarShown")->as_bool() &&
           w.find("viewY")->as_number() == 0;
  })) << "the main window is gone or keeps the editor's title bar";
  screen_shot("5-library-again");

  // Opened a second time, the take (its screen preview has no sound of its own) plays with its sound
  // again, and opening it twice wrote nothing.
  click("[data-testid=open-project]");
  ASSERT_TRUE(on_page("editor"));
  ASSERT_TRUE(wait_page("return !!window.__qvEditor && window.__qvEditor.engine.media.screen.readyState >= 2",
                        std::chrono::seconds(60)))
      << "the editor did not load the take again";
  click("[data-testid=play]");
  EXPECT_TRUE(wait_page("return window.__qvEditor.engine.playing && window.__qvEditor.engine.soundReady;",
                        std::chrono::seconds(10)))
      << "the second opening plays without the sound (" << page("return window.__qvEditor.engine.soundState;").as_string()
      << "); " << text("[data-testid=sound-error]");
  EXPECT_EQ(text("[data-testid=sound-error]"), "");
  click("[aria-label='Back to the library']");
  ASSERT_TRUE(on_page("library"));
  EXPECT_EQ(read_all(take / "project.json").find("preview_muxed"), std::string::npos);

  click("[aria-label='Back to the recording bar']");
  ASSERT_TRUE(on_page("bar"));
  screen_shot("6-bar-again");
  click("[data-testid=open-settings]");
  ASSERT_TRUE(on_page("settings")) << "the bar's Settings did not answer the click";
  screen_shot("7-settings");
}

// Closing the main window the ways a person does puts it away; a second launch brings it back.
TEST_P(MainWindowFlow, ASecondLaunchBringsBackTheClosedMainWindow) {
  make_take(projects_ / "Display 2026-01-01 10.00", dir_);
  launch();
  struct Case {
    const char* how;
    bool in_editor;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"the window manager's close on the bar", false, {"key", "alt+F4"}},
      {"the menu's Close Window in the editor", true, {"key", "ctrl+w"}},
      {"the window manager's close in the editor", true, {"key", "alt+F4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // A main window brought back shows the page it was closed on.
    if (c.in_editor && !on_page("editor", std::chrono::seconds(1))) {
      click("[data-testid=open-library]");
      ASSERT_TRUE(on_page("library"));
      ASSERT_TRUE(wait_page("return document.querySelectorAll('[data-testid=open-project]').length === 1"));
      click("[data-testid=open-project]");
      ASSERT_TRUE(on_page("editor"));
      ASSERT_TRUE(main_window([](const json::Value& w) { return w.find("editorChrome")->as_bool(); }));
    }
    // The keys go to the main window: the window manager gives it the focus, as a click on it would.
    auto st = program_->state();
    const json::Value* w = st ? window_of(*st, "main") : nullptr;
    ASSERT_TRUE(w && w->find("xid"));
    ASSERT_TRUE(xdo({"windowactivate", "--sync", std::to_string(w->find("xid")->as_uint())}));
    ASSERT_TRUE(main_window([](const json::Value& w) { return w.find("active")->as_bool(); })) << "the main window has no focus";
    // The window manager takes its key binding a moment after the focus moved: pressed again if need be.
    bool closed = false;
    for (int attempt = 0; attempt < 3 && !closed; ++attempt) {
      ASSERT_TRUE(xdo(c.keys));
      closed = main_window([](const json::Value& w) { return !w.find("visible")->as_bool(); }, std::chrono::seconds(4));
    }
    ASSERT_TRUE(closed) << "the main window did not close";
    screen_shot(std::string("closed-") + (c.in_editor ? "editor" : "bar"));
    ASSERT_TRUE(program_->state().has_value()) << "the program ended";

    Program second(desktop_, dir_ / "home", dir_ / "run", fs::path(), dir_ / "second.log", program_env());
    EXPECT_EQ(second.wait_for_exit(std::chrono::seconds(30)), 0) << "the second launch did not hand over";
    EXPECT_TRUE(main_window([](const json::Value& w) { return w.find("visible")->as_bool(); })) << "the main window did not come back";
    screen_shot(std::string("back-") + (c.in_editor ? "editor" : "bar"));
  }
}

INSTANTIATE_TEST_SUITE_P(Desks, MainWindowFlow, ::testing::Values(Desk{"openbox", false}, Desk{"openbox-xcompmgr", true}),
                         [](const auto& info) { return std::string(info.param.compositor ? "WithCompositor" : "WithoutCompositor"); });

}  // namespace
