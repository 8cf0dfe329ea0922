// The quorvan program as a person gets it: started on an X server of its own with a session bus of its
// own, its windows, setup step, pages, events, tray, access checks, single instance and updater.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unordered_set>

#include "base/json/record.hpp"
#include "gui_fixture.hpp"
#include "status_watcher.hpp"
#include "types/manifest.hpp"

namespace {

using namespace quorvan;
using namespace quorvan::testing;

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

fs::path write_project(const fs::path& dir, bool merging) {
  auto m = models::ProjectManifest::create();
  m.merging = merging;
  fs::create_directories(dir);
  std::ofstream(dir / "project.json") << json::to_pretty(m);
  return dir;
}

TEST_F(Gui, StartsWithItsFourWindowsHiddenAndRunsTheSetupStepInOrder) {
  fs::path projects = dir_ / "home" / "Videos" / "Quorvan";
  fs::path unfinished = write_project(projects / "proj_unfinished", true);
  fs::path kept = write_project(projects / "Display 2026-01-01 10.00", false);

  Program& p = launch();
  ASSERT_TRUE(p.wait_ready());
  auto s = p.state();
  ASSERT_TRUE(s);
  auto journal = journal_of(*s);
  auto at = [&](const std::string& line) {
    auto it = std::find(journal.begin(), journal.end(), line);
    return it == journal.end() ? -1 : static_cast<int>(it - journal.begin());
  };
  // The windows first, each hidden when made, then the setup steps in their order, then the first
  // answer to a page.
  std::vector<std::string> order = {"window main created", "window countdown created", "window webcam-preview created",
                                    "window recording-controls created", "window main visible=false",
                                    "window countdown visible=false", "window webcam-preview visible=false",
                                    "window recording-controls visible=false", "setup menu", "setup tray", "setup logger",
                                    "setup cleanup_unfinished_merges", "setup activate", "ready"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    ASSERT_GE(at(order[i]), 0) << order[i];
    if (i > 0) {
      EXPECT_LT(at(order[i - 1]), at(order[i])) << order[i];
    }
  }
  ASSERT_TRUE(p.wait_state([](const json::Value& st) {
    auto j = journal_of(st);
    return std::find(j.begin(), j.end(), "first answer") != j.end();
  }));
  s = p.state();
  journal = journal_of(*s);
  EXPECT_LT(at("setup cleanup_unfinished_merges"), at("first answer"));
  // The unfinished merge is gone, the finished take stays.
  EXPECT_FALSE(fs::exists(unfinished));
  EXPECT_TRUE(fs::exists(kept / "project.json"));

  struct Expect {
    std::string label;
    int width, height;
    bool resizable, keep_above, skip_taskbar, focus_on_map;
    std::string title;
  };
  for (const auto& e : std::vector<Expect>{{"main", 1200, 160, true, false, false, true, "Quorvan"},
                                           {"countdown", 400, 400, false, true, true, false, "Quorvan"},
                                           {"webcam-preview", 320, 260, false, true, true, false, "Quorvan"},
                                           {"recording-controls", 220, 80, false, true, true, false, "Quorvan"}}) {
    const json::Value* w = window_of(*s, e.label);
    ASSERT_NE(w, nullptr) << e.label;
    EXPECT_EQ(w->find("width")->as_number(), e.width) << e.label;
    EXPECT_EQ(w->find("height")->as_number(), e.height) << e.label;
    EXPECT_EQ(w->find("resizable")->as_bool(), e.resizable) << e.label;
    EXPECT_EQ(w->find("keepAbove")->as_bool(), e.keep_above) << e.label;
    EXPECT_EQ(w->find("skipTaskbar")->as_bool(), e.skip_taskbar) << e.label;
    EXPECT_EQ(w->find("focusOnMap")->as_bool(), e.focus_on_map) << e.label;
    EXPECT_EQ(w->find("title")->as_string(), e.title) << e.label;
    EXPECT_EQ(w->find("role")->as_string(), e.label);
    EXPECT_FALSE(w->find("decorated")->as_bool()) << e.label;
    // The visual with alpha is taken only where a compositing manager blends it; this display has none.
    EXPECT_FALSE(w->find("rgbaVisual")->as_bool()) << e.label;
    EXPECT_TRUE(w->find("acceptFocus")->as_bool()) << e.label;
    EXPECT_TRUE(w->find("uri")->as_string().starts_with("app://localhost/index.html")) << e.label;
  }
  // The tray, as built: both recording items off.
  const json::Value* tray = s->find("tray");
  ASSERT_TRUE(tray && tray->is_object());
  EXPECT_EQ(tray->find("id")->as_string(), "main");
  EXPECT_EQ(json::write_compact(*tray->find("items")),
            R"([{"enabled":false,"id":"stop_recording","text":"Stop Recording"},)"
            R"({"enabled":false,"id":"pause_resume_recording","text":"Pause Recording"},)"
            R"({"enabled":true,"id":"show","text":"Show"},{"enabled":true,"id":"quit","text":"Quit"}])");
}

TEST_F(Gui, PagesCallTheCoreAndHearItsEvents) {
  Program& p = launch_ready();
  // Each page's own script called the core at load and shows the answer.
  for (const char* label : {"main", "countdown", "webcam-preview", "recording-controls"}) {
    EXPECT_EQ(page(p, label, "return document.body.dataset.core;"), json::Value("ok")) << label;
    EXPECT_EQ(page(p, label, "return document.body.dataset.view;"), json::Value(label)) << label;
  }
  // The answer as it travels: compact JSON text, keys in the record's order.
  EXPECT_EQ(page(p, "main", "return await window.__quorvanIpc.post({cmd: 'get_visible_frame', args: {}});"),
            json::Value(R"({"x":0.0,"y":0.0,"width":1920.0,"height":1080.0})"));
  // To every window.
  ASSERT_TRUE(p.op("emit", {{"event", json::Value("menu-open-project")}, {"payload", json::Value()}}));
  for (const char* label : {"main", "countdown", "webcam-preview", "recording-controls"})
    EXPECT_TRUE(p.wait_page(label, "return document.body.dataset.lastEvent === 'menu-open-project'")) << label;
  // The menu bar's item, through its handler.
  ASSERT_TRUE(p.op("menu-activate", {{"id", json::Value("export_video")}}));
  EXPECT_TRUE(p.wait_page("countdown", "return document.body.dataset.lastEvent === 'menu-export-video'"));
  // From one page to one other window.
  page(p, "main", "await c.emitTo('countdown', 'menu-save-project'); return null;");
  EXPECT_TRUE(p.wait_page("countdown", "return document.body.dataset.lastEvent === 'menu-save-project'"));
  EXPECT_EQ(page(p, "webcam-preview", "return document.body.dataset.lastEvent;"), json::Value("menu-export-video"));
  // A listener that stopped hears nothing more.
  EXPECT_EQ(page(p, "main", R"(
    let heard = 0;
    const stop = await c.listen('menu-new-recording', () => { heard++; });
    await c.emit('menu-new-recording');
    for (let i = 0; i < 50 && heard === 0; i++) await new Promise((r) => setTimeout(r, 20));
    await stop();
    await c.emit('menu-new-recording');
    await new Promise((r) => setTimeout(r, 300));
    return heard;)"),
            json::Value(1));
  // Names and arguments are checked before any body runs.
  EXPECT_EQ(refusal(p, "main", "c.invoke('get_visible_fram')"), "Command get_visible_fram not found");
  EXPECT_EQ(refusal(p, "main", "c.invoke('Get_visible_frame')"), "Command Get_visible_frame not found");
  EXPECT_EQ(refusal(p, "main", "c.invoke('set_window_size', {width: 1.5, height: 10})"),
            "invalid args `width` for command `set_window_size`: invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(refusal(p, "main", "c.invoke('pause_state_changed', new Uint8Array([1, 2]))"),
            "invalid args `paused` for command `pause_state_changed`: command pause_state_changed expected a value for "
            "key paused but the IPC call used a bytes payload");
}

TEST_F(Gui, TrayItemsFollowTheRecordingCommands) {
  Program& p = launch_ready();
  auto items = [&]() {
    auto s = p.state();
    return s ? json::write_compact(*s->find("tray")->find("items")) : std::string();
  };
  auto expect = [](bool stop, bool pause, const std::string& text) {
    return std::string(R"([{"enabled":)") + (stop ? "true" : "false") + R"(,"id":"stop_recording","text":"Stop Recording"},)" +
           R"({"enabled":)" + (pause ? "true" : "false") + R"(,"id":"pause_resume_recording","text":")" + text + R"("},)" +
           R"({"enabled":true,"id":"show","text":"Show"},{"enabled":true,"id":"quit","text":"Quit"}])";
  };
  // Choosing a disabled item does nothing.
  ASSERT_TRUE(p.op("tray-activate", {{"id", json::Value("stop_recording")}}));
  EXPECT_EQ(page(p, "main", "return await c.invoke('recording_started');"), json::Value());
  EXPECT_EQ(items(), expect(true, true, "Pause Recording"));
  EXPECT_EQ(page(p, "recording-controls", "return await c.invoke('pause_state_changed', {paused: true});"), json::Value());
  EXPECT_EQ(items(), expect(true, true, "Resume Recording"));
  // Once enabled, the tray's items send their events to the pages.
  ASSERT_TRUE(p.op("tray-activate", {{"id", json::Value("pause_resume_recording")}}));
  EXPECT_TRUE(p.wait_page("main", "return document.body.dataset.lastEvent === 'menu-toggle-pause-recording'"));
  ASSERT_TRUE(p.op("tray-activate", {{"id", json::Value("stop_recording")}}));
  EXPECT_TRUE(p.wait_page("main", "return document.body.dataset.lastEvent === 'menu-stop-recording'"));
  EXPECT_EQ(page(p, "main", "return await c.invoke('pause_state_changed', {paused: false});"), json::Value());
  EXPECT_EQ(items(), expect(true, true, "Pause Recording"));
  EXPECT_EQ(page(p, "main", "await c.invoke('pause_state_changed', {paused: true}); return await c.invoke('recording_stopped');"),
            json::Value());
  EXPECT_EQ(items(), expect(false, false, "Pause Recording"));
  // "Show" brings the main window back; "Quit" ends the program with 0.
  // (The page shows its main window once it has drawn it: hidden before then, it would come back.)
  ASSERT_TRUE(p.wait_state([](const json::Value& s) { return window_of(s, "main")->find("visible")->as_bool(); }));
  page(p, "main", "await c.getCurrentWindow().hide(); return null;");
  ASSERT_TRUE(p.wait_state([](const json::Value& s) { return !window_of(s, "main")->find("visible")->as_bool(); }));
  ASSERT_TRUE(p.op("tray-activate", {{"id", json::Value("show")}}));
  EXPECT_TRUE(p.wait_state([](const json::Value& s) { return window_of(s, "main")->find("visible")->as_bool(); }));
  ASSERT_TRUE(p.op("tray-activate", {{"id", json::Value("quit")}}));
  EXPECT_EQ(p.wait_for_exit(std::chrono::seconds(20)), 0);
}

TEST_F(Gui, ATrayHostSeesTheItemsChangeAndItsClicksReachThePages) {
  // The tray host comes after the program (as when a panel starts or restarts later): the item
  // registers once it appears.
  Program& p = launch_ready();
  StatusWatcher watcher;
  if (!watcher.start(desktop_.bus())) GTEST_SKIP() << "no private bus for a tray host";
  auto item = watcher.wait_item(std::chrono::seconds(30));
  ASSERT_TRUE(item) << "the tray never registered with the host";
  auto shown = [&]() {
    std::string out;
    if (auto m = watcher.menu(*item)) {
      for (const auto& i : *m)
        if (i.visible) out += i.label + (i.enabled ? "" : " (off)") + "; ";
    } else {
      out = "no menu: " + watcher.last_error;
    }
    return out;
  };
  auto wait_shown = [&](const std::string& want) {
    for (int i = 0; i < 100; ++i) {
      if (shown() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  EXPECT_TRUE(wait_shown("Stop Recording (off); Pause Recording (off); Show; Quit; ")) << shown();
  page(p, "main", "await c.invoke('recording_started'); return null;");
  EXPECT_TRUE(wait_shown("Stop Recording; Pause Recording; Show; Quit; ")) << shown();
  page(p, "main", "await c.invoke('pause_state_changed', {paused: true}); return null;");
  EXPECT_TRUE(wait_shown("Stop Recording; Resume Recording; Show; Quit; ")) << shown();
  // A click in the panel reaches every page as the tray's event.
  auto menu = watcher.menu(*item);
  ASSERT_TRUE(menu && menu->size() == 4);
  ASSERT_TRUE(watcher.click(*item, (*menu)[1].id));
  EXPECT_TRUE(p.wait_page("countdown", "return document.body.dataset.lastEvent === 'menu-toggle-pause-recording'"));
  page(p, "main", "await c.invoke('recording_stopped'); return null;");
  EXPECT_TRUE(wait_shown("Stop Recording (off); Pause Recording (off); Show; Quit; ")) << shown();
}

// The tray icon is a file the tray host reads: it is written only into a folder of this process alone,
// never into a shared instance folder (where a link may wait) nor under a predictable name in /tmp.
TEST_F(Gui, TheTrayIconIsWrittenOnlyIntoAPrivateFolder) {
  struct Case {
    const char* name;
    bool runtime;      // XDG_RUNTIME_DIR set
    bool open_folder;  // the instance folder exists with mode 0777, links planted in it
  };
  const Case cases[] = {
      {"an instance folder open to everyone", true, true},
      {"no runtime folder", false, false},
  };
  fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  fs::path victim = dir_ / "victim.png";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path instance = dir_ / "run" / "com.dorn.quorvan";
    fs::remove_all(instance);
    fs::remove(victim);
    std::ofstream(dir_ / "existing.png") << "not yours";
    if (c.open_folder) {
      fs::create_directories(instance);
      chmod(instance.c_str(), 0777);
      fs::create_symlink(victim, instance / "tray-icon.png");
      fs::create_symlink(dir_ / "existing.png", instance / "tray-icon.png.tmp");
    }
    std::map<std::string, std::string> env = {{"TMPDIR", tmp.string()}};
    if (!c.runtime) env["XDG_RUNTIME_DIR"] = "";
    Program& p = launch(std::string("tray-") + (c.runtime ? "rt" : "nort"), env);
    ASSERT_TRUE(p.wait_ready());
    auto s = p.state();
    ASSERT_TRUE(s && s->find("tray") && s->find("tray")->find("icon"));
    fs::path icon = s->find("tray")->find("icon")->as_string();
    // Nothing went through the planted links.
    EXPECT_FALSE(fs::exists(victim));
    EXPECT_FALSE(fs::is_symlink(victim));
    std::ifstream existing(dir_ / "existing.png");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(existing), {}), "not yours");
    // The icon: a plain PNG file, in a folder of this user closed to others, under an unguessable name.
    struct stat st {};
    ASSERT_EQ(lstat(icon.c_str(), &st), 0) << icon;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::ifstream png(icon, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(png), {}).substr(0, 4), "\x89PNG");
    ASSERT_EQ(lstat(icon.parent_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(icon.parent_path(), instance);
    EXPECT_NE(icon.parent_path(), fs::path("/tmp") / ("com.dorn.quorvan-" + std::to_string(getuid())));
    EXPECT_EQ(icon.parent_path().parent_path(), c.runtime ? dir_ / "run" : tmp) << icon;
    programs_.clear();
  }
}

TEST_F(Gui, WindowCommandsActOnTheMainWindow) {
  Program& p = launch_ready();
  auto main_is = [&](const std::function<bool(const json::Value&)>& pred) {
    return p.wait_state([&](const json::Value& s) { return pred(*window_of(s, "main")); }, std::chrono::seconds(20));
  };
  // Called from another window, they still act on main.
  EXPECT_EQ(refusal(p, "countdown", "c.invoke('hide_window')"), "");
  EXPECT_TRUE(main_is([](const json::Value& w) { return !w.find("visible")->as_bool(); }));
  EXPECT_EQ(refusal(p, "countdown", "c.invoke('show_window')"), "");
  EXPECT_TRUE(main_is([](const json::Value& w) { return w.find("visible")->as_bool() && w.find("active")->as_bool(); }));
  // Physical pixels at scale 1, centred on the screen.
  EXPECT_EQ(refusal(p, "main", "c.invoke('set_window_size', {width: 560, height: 620})"), "");
  EXPECT_TRUE(main_is([](const json::Value& w) {
    return w.find("width")->as_number() == 560 && w.find("height")->as_number() == 620 && w.find("x")->as_number() == 680 &&
           w.find("y")->as_number() == 230;
  }));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(refusal(p, "main", "c.invoke('apply_editor_window_chrome')"), "");
  EXPECT_TRUE(main_is([](const json::Value& w) { return w.find("editorChrome")->as_bool() && w.find("resizable")->as_bool(); }));
  // Closing main from its page only puts it away.
  page(p, "main", "setTimeout(() => c.getCurrentWindow().close(), 200); return null;");
  EXPECT_TRUE(main_is([](const json::Value& w) { return !w.find("visible")->as_bool(); }));
  // Once main is gone, they say so; the screen and the tray still answer.
  ASSERT_TRUE(p.op("destroy", {{"label", json::Value("main")}}));
  ASSERT_TRUE(p.wait_state([](const json::Value& s) { return window_of(s, "main") == nullptr; }));
  for (const char* cmd : {"show_window", "hide_window", "apply_editor_window_chrome"})
    EXPECT_EQ(refusal(p, "countdown", std::string("c.invoke('") + cmd + "')"), "Main window not found") << cmd;
  EXPECT_EQ(refusal(p, "countdown", "c.invoke('set_window_size', {width: 10, height: 10})"), "Main window not found");
  EXPECT_EQ(refusal(p, "countdown", "c.invoke('get_visible_frame')"), "");
  EXPECT_EQ(refusal(p, "countdown", "c.invoke('recording_started')"), "");
  // "Show" in the tray does nothing now, and the program goes on.
  ASSERT_TRUE(p.op("tray-activate", {{"id", json::Value("show")}}));
  EXPECT_TRUE(p.wait_ready());
  // A second launch makes the main window again and shows it.
  Program& second = launch("second", {}, false);
  EXPECT_EQ(second.wait_for_exit(std::chrono::seconds(30)), 0);
  EXPECT_TRUE(p.wait_state([](const json::Value& s) {
    const json::Value* w = window_of(s, "main");
    return w && w->find("visible")->as_bool();
  }));
}

TEST_F(Gui, GlobalShortcutsReachThePageThatRegisteredThem) {
  if (!program_on_path("xdotool")) GTEST_SKIP() << "xdotool is needed to press keys";
  Program& p = launch_ready();
  // (A shortcut the recording bar does not hold itself: it takes Ctrl+Shift+R and Ctrl+Shift+P.)
  EXPECT_EQ(refusal(p, "main", "c.registerShortcut('CmdOrCtrl+Shift+K', (e) => { document.body.dataset.shortcut = e.shortcut; })"), "");
  EXPECT_EQ(page(p, "main", "return await c.isShortcutRegistered('CmdOrCtrl+Shift+K');"), json::Value(true));
  EXPECT_EQ(refusal(p, "main", "c.registerShortcut('CmdOrCtrl+Shift+K', () => {})"), "Shortcut CmdOrCtrl+Shift+K is already registered");
  EXPECT_EQ(refusal(p, "countdown", "c.registerShortcut('Escape', () => {})"), "Command plugin:global-shortcut|register not allowed by ACL");
  pid_t key = spawn({"xdotool", "key", "ctrl+shift+k"}, {{"PATH", std::getenv("PATH")}, {"DISPLAY", desktop_.display()}}, dir_ / "xdotool.log");
  EXPECT_EQ(wait_exit(key, std::chrono::seconds(20)), 0);
  EXPECT_TRUE(p.wait_page("main", "return document.body.dataset.shortcut === 'CmdOrCtrl+Shift+K'"));
  EXPECT_EQ(refusal(p, "main", "c.unregisterShortcut('CmdOrCtrl+Shift+K')"), "");
  EXPECT_EQ(page(p, "main", "return await c.isShortcutRegistered('CmdOrCtrl+Shift+K');"), json::Value(false));
}

TEST_F(Gui, PluginCommandsAreCheckedAgainstTheCallingWindow) {
  Program& p = launch_ready();
  EXPECT_EQ(refusal(p, "countdown", "c.getCurrentWindow().close()"), "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(refusal(p, "countdown", "c.getCurrentWindow().hide()"), "");
  EXPECT_EQ(refusal(p, "webcam-preview", "c.dialog.open()"), "Command plugin:dialog|open not allowed by ACL");
  EXPECT_EQ(refusal(p, "main", "c.invoke('plugin:window|create', {})"), "Command plugin:window|create not allowed by ACL");
  EXPECT_EQ(refusal(p, "main", "c.invoke('plugin:window|set_shadow', {value: false})"),
            "Command plugin:window|set_shadow not allowed by ACL");
  // The shell plug-in is there, but it runs no program.
  EXPECT_EQ(refusal(p, "main", "c.invoke('plugin:shell|execute', {program: 'ffmpeg', args: ['-version']})"),
            "program not allowed on the configured shell scope: ffmpeg");
  EXPECT_EQ(refusal(p, "recording-controls", "c.invoke('plugin:shell|execute', {program: 'ffmpeg', args: []})"),
            "Command plugin:shell|execute not allowed by ACL");
  // File access within its scope, and there within what the pages may reach (the recordings folder
  // among it), only.
  fs::create_directories(dir_ / "home/Videos/Quorvan");
  EXPECT_EQ(page(p, "main", "return await c.fs.exists('" + (dir_ / "home/Videos/Quorvan").string() + "');"),
            json::Value(true));
  EXPECT_TRUE(refusal(p, "main", "c.fs.exists('" + (dir_ / "home").string() + "')")
                  .starts_with("Access to " + (dir_ / "home").string() + " is not allowed"));
  EXPECT_TRUE(refusal(p, "main", "c.fs.readTextFile('/etc/hostname')").starts_with("forbidden path: /etc/hostname"));
  std::string escape = (dir_ / "home").string();
  for (int i = 0; i < 12; ++i) escape += "/..";
  EXPECT_TRUE(refusal(p, "main", "c.fs.readTextFile('" + escape + "/etc/hostname')").starts_with("forbidden path")) << escape;

  // The opener opens web and mail addresses only.
  EXPECT_EQ(refusal(p, "main", "c.opener.openUrl('file:///etc/passwd')"), "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(refusal(p, "countdown", "c.opener.openUrl('https://example.invalid/')"), "Command plugin:opener|open_url not allowed by ACL");

  // An overlay made at run time, with its parameters in its address.
  EXPECT_EQ(refusal(p, "main", "c.createWindow('screen-overlay-0', {url: 'index.html?displayId=1', width: 300, height: 200, "
                               "transparent: true, decorations: false, alwaysOnTop: true, skipTaskbar: true})"),
            "");
  ASSERT_TRUE(p.wait_page("screen-overlay-0", "return document.body.dataset.ready === 'true'"));
  EXPECT_EQ(page(p, "screen-overlay-0", "return [document.body.dataset.view, location.search, document.body.dataset.core];"),
            json::Value(json::Array{json::Value("screen-overlay"), json::Value("?displayId=1"), json::Value("ok")}));
  EXPECT_EQ(refusal(p, "screen-overlay-0", "c.getCurrentWindow().setFocus()"), "");
  EXPECT_EQ(refusal(p, "screen-overlay-0", "c.getCurrentWindow().startDragging()"),
            "Command plugin:window|start_dragging not allowed by ACL");
  EXPECT_EQ(refusal(p, "screen-overlay-0", "c.createWindow('area-overlay-0', {})"),
            "Command plugin:webview|create_webview_window not allowed by ACL");
  // Labels are unique, pages are the application's.
  EXPECT_EQ(refusal(p, "main", "c.createWindow('screen-overlay-0', {})"), "a window with the label `screen-overlay-0` already exists");
  EXPECT_EQ(refusal(p, "main", "c.createWindow('area-overlay-1', {url: 'https://example.invalid/'})"),
            "windows show only the application's pages, not https://example.invalid/");
  // main may close what the overlay may not.
  EXPECT_EQ(refusal(p, "main", "c.getWindow('screen-overlay-0').close()"), "");
  EXPECT_TRUE(p.wait_state([](const json::Value& s) { return window_of(s, "screen-overlay-0") == nullptr; }));
  // The program's own commands answer every window, whatever its label.
  EXPECT_EQ(refusal(p, "recording-controls", "c.invoke('get_visible_frame')"), "");
}

TEST_F(Gui, PagesAreLockedToTheApplication) {
  Program& p = launch_ready();
  // No eval under the page's policy.
  EXPECT_EQ(page(p, "main", "try { eval('1 + 1'); return 'eval ran'; } catch (e) { return e.name; }"), json::Value("EvalError"));
  // Navigation away is refused.
  page(p, "countdown", "location.href = 'https://example.invalid/'; return null;");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(page(p, "countdown", "return location.href;"), json::Value("app://localhost/index.html"));
  // Local files through the asset scheme, with byte ranges (in the recordings folder, which the pages
  // may reach).
  const fs::path rec = dir_ / "home" / "Videos" / "Quorvan";
  fs::create_directories(rec);
  fs::path media = rec / "clip one.bin";
  std::ofstream(media, std::ios::binary) << "0123456789abcdef";
  std::string url = "c.convertFileSrc('" + media.string() + "')";
  EXPECT_EQ(json::write_compact(page(p, "main", "const r = await fetch(" + url + ", {headers: {Range: 'bytes=2-5'}}); "
                                               "return [r.status, r.headers.get('content-range'), await r.text()];")),
            R"([206,"bytes 2-5/16","2345"])");
  EXPECT_EQ(json::write_compact(page(p, "main", "const r = await fetch(" + url + "); return [r.status, await r.text()];")),
            R"([200,"0123456789abcdef"])");
  EXPECT_EQ(page(p, "main", "try { const r = await fetch(" + url + ", {headers: {Range: 'bytes=99-'}}); return r.status; } "
                           "catch (e) { return String(e); }"),
            json::Value(416));
  EXPECT_EQ(page(p, "main", "const r = await fetch(c.convertFileSrc('" + (rec / "missing.mp4").string() + "')); return r.status;"),
            json::Value(404));
  // A FIFO is no file to serve, and opening it holds up nothing.
  ASSERT_EQ(mkfifo((rec / "pipe.mp4").c_str(), 0600), 0);
  EXPECT_EQ(page(p, "main", "const r = await fetch(c.convertFileSrc('" + (rec / "pipe.mp4").string() + "')); return r.status;"),
            json::Value(404));
  // The page's own files carry their types and the policy.
  EXPECT_EQ(json::write_compact(page(p, "main", "const r = await fetch('src/style.css'); return [r.headers.get('content-type'), "
                                               "r.headers.get('content-security-policy').includes(\"script-src 'self'\")];")),
            R"(["text/css",true])");
}

// The peak memory of a process in kB (VmHWM).
long peak_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

TEST_F(Gui, TheFilePlugInNeitherFollowsLinksOutNorBlocksOnSpecialFiles) {
  Program& p = launch_ready();
  // The recordings folder, which the pages may reach (the rest of the home folder they may not).
  const fs::path home = dir_ / "home" / "Videos" / "Quorvan";
  // A folder outside every file scope, and links to it planted in the recordings folder. The scopes
  // take in the home, the temporary folder and all of /tmp, where a checkout (and so the build
  // folder) may well be; /var/tmp is in none of them.
  const fs::path outside = fs::path("/var/tmp") / ("quorvan-fs-outside-" + std::to_string(getpid()));
  fs::remove_all(outside);
  fs::create_directories(outside);
  fs::create_directories(home / "docs");
  fs::create_symlink(outside / "created.txt", home / "dangling.txt");
  fs::create_symlink(fs::relative(outside, home / "docs") / "relative.txt", home / "docs" / "relative-dangling.txt");
  fs::create_symlink(home / "docs" / "kept.txt", home / "inside.txt");
  auto js = [](const fs::path& f) { return json::write_compact(json::Value(f.string())); };
  struct Case {
    const char* name;
    fs::path link;
    fs::path target;
    bool allowed;
  };
  const Case cases[] = {
      {"a dangling link to outside", home / "dangling.txt", outside / "created.txt", false},
      {"a relative dangling link to outside", home / "docs" / "relative-dangling.txt", outside / "relative.txt", false},
      {"a link that stays inside", home / "inside.txt", home / "docs" / "kept.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why = refusal(p, "main", "c.fs.writeTextFile(" + js(c.link) + ", 'written')");
    if (c.allowed) {
      EXPECT_EQ(why, "");
      std::ifstream f(c.target);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "written");
    } else {
      EXPECT_TRUE(why.starts_with("forbidden path: " + c.link.string())) << why;
      EXPECT_FALSE(fs::exists(c.target));
    }
    // Copies and renames onto the link are held to the same.
    std::ofstream(home / "source.txt") << "copied";
    std::string copy = refusal(p, "main", "c.fs.copyFile(" + js(home / "source.txt") + ", " + js(c.link) + ")");
    EXPECT_EQ(copy.empty(), c.allowed) << copy;
    if (!c.allowed) {
      EXPECT_FALSE(fs::exists(c.target));
    }
  }
  fs::remove_all(outside);

  // Special files: refused at once, the program answering all along.
  const fs::path fifo = home / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const char* call : {"c.fs.readTextFile", "c.fs.readFile"})
    EXPECT_EQ(refusal(p, "main", std::string(call) + "(" + js(fifo) + ")"),
              "failed to open file at path: " + fifo.string() + " with error: not a regular file")
        << call;
  EXPECT_FALSE(refusal(p, "main", "c.fs.writeTextFile(" + js(fifo) + ", 'x')").empty());
  EXPECT_TRUE(refusal(p, "main", "c.fs.readTextFile(" + js(home / "docs") + ")").ends_with("not a regular file"));

  // A large file arrives whole, without the program taking many times its size.
  const fs::path big = home / "big.bin";
  {
    std::ofstream f(big, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    for (int i = 0; i < 10; ++i) f << block;
  }
  const long before = peak_kb(p.pid());
  json::Value got = page(p, "main",
      "const b = await c.fs.readFile(" + js(big) + "); let sum = 0; for (let i = 0; i < b.length; i++) sum = (sum + b[i] * (i % 13 + 1)) % 1000000007;"
      "return [b.length, sum];",
      std::chrono::seconds(120));  // a busy machine takes its time over 10 MB of JSON in the page
  long long sum = 0;
  {
    std::ifstream f(big, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), {});
    for (std::size_t i = 0; i < all.size(); ++i) sum = (sum + static_cast<unsigned char>(all[i]) * static_cast<long long>(i % 13 + 1)) % 1000000007;
  }
  EXPECT_EQ(json::write_compact(got), "[10485760," + std::to_string(sum) + "]");
  const long after = peak_kb(p.pid());
  ASSERT_GT(before, 0);
  // (The answer's copies on its way into the page are most of it; the byte list as JSON values took
  // over 450 MB.)
  EXPECT_LT(after - before, 300 * 1024) << "peak memory grew from " << before << " kB to " << after << " kB";
  std::cerr << "peak memory of a 10 MB read: " << before << " kB -> " << after << " kB\n";
}

TEST_F(Gui, ASecondLaunchHandsOverToTheFirst) {
  Program& first = launch_ready();
  // (The page shows its main window once it has drawn it: hidden before then, it would come back.)
  ASSERT_TRUE(first.wait_state([](const json::Value& s) { return window_of(s, "main")->find("visible")->as_bool(); }));
  page(first, "main", "await c.getCurrentWindow().hide(); return null;");
  ASSERT_TRUE(first.wait_state([](const json::Value& s) { return !window_of(s, "main")->find("visible")->as_bool(); }));
  Program& second = launch("second", {}, /*control=*/false);
  EXPECT_EQ(second.wait_for_exit(std::chrono::seconds(30)), 0);
  EXPECT_TRUE(first.wait_state([](const json::Value& s) {
    const json::Value* m = window_of(s, "main");
    return m->find("visible")->as_bool() && m->find("active")->as_bool();
  }));
  auto j = journal_of(*first.state());
  EXPECT_NE(std::find(j.begin(), j.end(), "second instance"), j.end());
}

TEST_F(Gui, WithAllowMultiEvenEmptyEveryLaunchIsAnInstanceOfItsOwn) {
  Program& first = launch_ready();
  Program& second = launch("second", {{"QUORVAN_ALLOW_MULTI", ""}});
  ASSERT_TRUE(second.wait_ready()) << "the second instance did not start";
  auto s = second.state();
  ASSERT_TRUE(s);
  for (const char* label : {"main", "countdown", "webcam-preview", "recording-controls"}) EXPECT_NE(window_of(*s, label), nullptr);
  EXPECT_TRUE(s->find("tray")->is_object());
  EXPECT_NE(first.pid(), second.pid());
  EXPECT_FALSE(wait_exit(first.pid(), std::chrono::milliseconds(0)));
}

TEST_F(Gui, AfterACrashTheNextLaunchStartsNormally) {
  Program& first = launch("first");
  ASSERT_TRUE(first.wait_ready());
  first.crash();
  ASSERT_TRUE(fs::exists(dir_ / "run" / "com.dorn.quorvan" / "com.dorn.quorvan.sock"));
  Program& next = launch("next");
  EXPECT_TRUE(next.wait_ready());
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "run" / "com.dorn.quorvan").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// The private folders of a killed instance (the tray icon's, the media channel socket's) outlive it; the
// next instance's start-up removes them, and never those of an instance that still runs. Once with a
// runtime folder short enough to hold the socket, once with one too long, where the socket goes to a
// folder of its own under TMPDIR.
TEST_F(Gui, KilledInstancesFoldersGo) {
  struct Case {
    const char* name;
    fs::path runtime;
    bool media_folder;  // the socket in a quorvan-media folder of its own
    // Each launch an instance of its own: in a runtime folder too long for the media socket the
    // instance lock's socket does not fit either.
    bool multi;
  };
  const Case cases[] = {
      {"a short runtime folder", dir_ / "run", false, false},
      {"a runtime folder too long for a socket", dir_ / "run" / std::string(100, 'r'), true, true},
  };
  auto made_name = [](const std::string& n) {
    for (std::string prefix : {"com.dorn.quorvan-", "quorvan-media-"})
      if (n.size() == prefix.size() + 6 && n.starts_with(prefix)) return true;
    return false;
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    fs::path tmp = dir_ / ("tmp" + std::to_string(round));
    for (const fs::path& d : {tmp, c.runtime}) {
      fs::create_directories(d);
      fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
    }
    // The private folders of each process, by the pid its marker names.
    auto folders_of = [&](pid_t pid) {
      std::vector<fs::path> out;
      for (const fs::path& base : {tmp, c.runtime})
        for (const auto& e : fs::directory_iterator(base)) {
          std::string owner = read_file(e.path() / ".owner");
          if (made_name(e.path().filename().string()) && owner.substr(0, owner.find(' ')) == std::to_string(pid))
            out.push_back(e.path());
        }
      std::sort(out.begin(), out.end());
      return out;
    };
    auto has_media_folder = [](const std::vector<fs::path>& list) {
      return std::any_of(list.begin(), list.end(),
                         [](const fs::path& p) { return p.filename().string().starts_with("quorvan-media-"); });
    };
    std::map<std::string, std::string> env = {{"TMPDIR", tmp.string()}, {"XDG_RUNTIME_DIR", c.runtime.string()}};
    auto multi = env;
    multi["QUORVAN_ALLOW_MULTI"] = "";
    if (c.multi) env = multi;
    const std::string r = std::to_string(round);

    Program& doomed = launch("doomed" + r, env);
    ASSERT_TRUE(doomed.wait_ready());
    Program& live = launch("live" + r, multi);
    ASSERT_TRUE(live.wait_ready());
    const auto doomed_folders = folders_of(doomed.pid());
    const auto live_folders = folders_of(live.pid());
    ASSERT_FALSE(doomed_folders.empty());
    ASSERT_FALSE(live_folders.empty());
    EXPECT_EQ(has_media_folder(doomed_folders), c.media_folder);

    doomed.crash();
    for (const auto& f : doomed_folders) ASSERT_TRUE(fs::exists(f)) << f << " went without a sweep";
    Program& next = launch("next" + r, env);
    ASSERT_TRUE(next.wait_ready());
    const auto next_folders = folders_of(next.pid());
    EXPECT_FALSE(next_folders.empty());
    EXPECT_EQ(has_media_folder(next_folders), c.media_folder);
    for (const auto& f : doomed_folders) EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_EQ(folders_of(live.pid()), live_folders);
    for (const auto& f : live_folders) EXPECT_TRUE(fs::exists(f / ".owner")) << f;
    // The one that still runs is still whole: its tray icon is where it was written.
    auto s = live.state();
    ASSERT_TRUE(s && s->find("tray") && s->find("tray")->find("icon"));
    EXPECT_TRUE(fs::exists(s->find("tray")->find("icon")->as_string()));
    programs_.clear();
  }
}

TEST_F(Gui, TheUpdaterFailsClosedAndRecordingGoesOn) {
  Program& p = launch_ready();
  std::string why = refusal(p, "main", "c.updater.check()");
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(why, "No release is published at https://releases.quorvan.invalid/latest.json: the update endpoint is a placeholder");
  EXPECT_EQ(refusal(p, "main", "c.invoke('recording_started')"), "");
  EXPECT_EQ(refusal(p, "countdown", "c.updater.check()"), "Command plugin:updater|check not allowed by ACL");
}

TEST_F(Gui, TheProcessPlugInRestartsTheProgram) {
  Program& p = launch_ready();
  auto old_pid = static_cast<std::uint64_t>(p.pid());
  EXPECT_EQ(refusal(p, "countdown", "c.process.relaunch()"), "Command plugin:process|restart not allowed by ACL");
  page(p, "main", "setTimeout(() => c.process.relaunch(), 100); return null;");
  EXPECT_EQ(p.wait_for_exit(std::chrono::seconds(30)), 0);
  // The next one takes over the lock (no hand-over to the one that is ending) and gets ready.
  ASSERT_TRUE(p.wait_state(
      [&](const json::Value& s) { return s.find("ready")->as_bool() && s.find("pid")->as_uint() != old_pid; },
      std::chrono::seconds(60)));
}

TEST_F(Gui, DialogsAnswerThePage) {
  if (!program_on_path("xdotool")) GTEST_SKIP() << "xdotool is needed to answer a dialog";
  Program& p = launch_ready();
  EXPECT_EQ(page(p, "main", "window.__answer = c.dialog.message('Saved', {title: 'Quorvan test dialog', buttons: 'OkCancel'}); "
                            "window.__answer.then((v) => { document.body.dataset.answer = String(v); }); return null;"),
            json::Value());
  // The dialog is a real window: find it, and choose its default button from the keyboard.
  pid_t key = spawn({"xdotool", "search", "--sync", "--name", "Quorvan test dialog", "windowfocus", "--sync", "key", "Escape"},
                    {{"PATH", std::getenv("PATH")}, {"DISPLAY", desktop_.display()}}, dir_ / "xdotool.log");
  // (xdotool may complain that the window went away under its key release.)
  EXPECT_TRUE(wait_exit(key, std::chrono::seconds(30)).has_value());
  EXPECT_TRUE(p.wait_page("main", "return document.body.dataset.answer === 'false'"));
}

// A script in the main window tries, as an attacker would, to read and write files through asset
// addresses and the core's file commands: only the program's places (the recordings folder with its
// projects among them) and what the user picked in a chooser are reached; links and ".." lead nowhere
// else, and a refused file is never shown.
TEST_F(Gui, PagesReachOnlyTheProgramsPlacesAndWhatTheUserPicked) {
  if (!program_on_path("xdotool")) GTEST_SKIP() << "xdotool is needed to answer the file chooser";
  const fs::path home = dir_ / "home";
  const fs::path rec = home / "Takes";
  const fs::path take = rec / "Take 1";
  const fs::path outside = dir_ / "outside";
  // A real picture (the program's own arrow cursor), so that the page can try to show a file as well
  // as read it.
  std::ifstream arrow(fs::path(QUORVAN_SOURCE_DIR) / "resources/cursors/arrow.png", std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(arrow)), {});
  ASSERT_GT(png.size(), 8u);
  auto spit_file = [](const fs::path& f, const std::string& bytes) {
    fs::create_directories(f.parent_path());
    std::ofstream(f, std::ios::binary) << bytes;
  };
  spit_file(home / ".config/quorvan/settings.json", R"({"recordingsDir": )" + json::write_compact(json::Value(rec.string())) + "}");
  write_project(take, false);
  spit_file(take / "media/screen/preview.mp4", "the take's preview");
  spit_file(take / "backgrounds/picture.png", png);
  spit_file(home / "Documents/private.png", png);
  spit_file(home / "Pictures/picked.png", png);
  spit_file(home / "Pictures/beside.png", png);
  spit_file(outside / "secret.png", png);
  fs::create_directory_symlink(outside, take / "media/out");
  fs::create_symlink(home / "Documents/private.png", take / "backgrounds/leak.png");
  fs::create_symlink(outside / "planted.txt", take / "planted.txt");
  Program& p = launch_ready();
  auto js = [](const fs::path& f) { return json::write_compact(json::Value(f.string())); };

  // Each way of reading: fetch of the asset address (status and bytes), a picture shown from it, and
  // the core's read_file. A refusal names the path; a refused picture does not show.
  auto reach = [&](const fs::path& f) -> json::Value {
    return page(p, "main", "const path = " + js(f) + R"(;
      const url = 'asset://localhost/' + encodeURIComponent(path);
      let status = 0, bytes = -1;
      try { const r = await fetch(url); status = r.status; bytes = (await r.arrayBuffer()).byteLength; } catch (e) { status = -1; }
      const shown = await new Promise((done) => {
        const img = new Image();
        img.onload = () => done(img.naturalWidth > 0 ? 1 : 0);
        img.onerror = () => done(0);
        img.src = url;
      });
      let read = '';
      try { const b = await c.invoke('read_file', {path}); read = 'bytes ' + b.length; } catch (e) { read = String(e); }
      return [status, bytes, shown, read];)");
  };
  struct Case {
    const char* name;
    fs::path path;
    bool allowed;
  };
  const Case cases[] = {
      {"the system's secrets", "/etc/shadow", false},
      {"a file of the home folder outside every place", home / "Documents/private.png", false},
      {"a link in the recordings folder to a file outside", take / "backgrounds/leak.png", false},
      {"a linked folder in the recordings folder that leads outside", take / "media/out/secret.png", false},
      {"up and out of a project", take / ".." / ".." / "Documents" / "private.png", false},
      {"up from where a link leads", take / "media/out" / ".." / "outside" / "secret.png", false},
      {"a file beside the one that will be picked", home / "Pictures/beside.png", false},
      {"a picture of a project in the recordings folder", take / "backgrounds/picture.png", true},
      {"up and back into the project", take / "media" / ".." / "backgrounds" / "picture.png", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value got = reach(c.path);
    ASSERT_TRUE(got.is_array() && got.as_array().size() == 4) << json::write_compact(got);
    const auto& a = got.as_array();
    const std::string read = a[3].is_string() ? a[3].as_string() : "";
    if (c.allowed) {
      EXPECT_EQ(json::write_compact(got), "[200," + std::to_string(png.size()) + ",1,\"bytes " + std::to_string(png.size()) + "\"]");
    } else {
      EXPECT_EQ(json::write_compact(json::Value(json::Array{a[0], a[1], a[2]})), "[403,0,0]") << "the page got the file";
      EXPECT_TRUE(read.starts_with("Access to " + c.path.string() + " is not allowed")) << read;
    }
  }
  // The take's preview, as the library and the editor load it.
  EXPECT_EQ(page(p, "main", "const r = await fetch('asset://localhost/' + encodeURIComponent(" + js(take / "media/screen/preview.mp4") +
                                 ")); return [r.status, await r.text()];"),
            json::Value(json::Array{json::Value(200), json::Value("the take's preview")}));

  // Writing: inside a project it is done; outside every place, and through a link planted in a project,
  // nothing is written.
  auto write = [&](const fs::path& f) {
    return refusal(p, "main", "c.invoke('write_file', {path: " + js(f) + ", data: [104, 105]})");
  };
  EXPECT_EQ(write(take / "backgrounds/new.png"), "");
  {
    std::ifstream f(take / "backgrounds/new.png");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "hi");
  }
  for (const fs::path& f : {home / "Documents/new.txt", take / "planted.txt", take / ".." / ".." / "new.txt"}) {
    SCOPED_TRACE(f.string());
    EXPECT_TRUE(write(f).starts_with("Access to " + f.string() + " is not allowed")) << write(f);
  }
  EXPECT_FALSE(fs::exists(home / "Documents/new.txt"));
  EXPECT_FALSE(fs::exists(outside / "planted.txt"));
  EXPECT_FALSE(fs::exists(home / "new.txt"));

  // The user picks a picture in the chooser: from now on the page reaches that file, and only it.
  EXPECT_EQ(page(p, "main", "delete document.body.dataset.chosen; c.dialog.open({title: 'Quorvan pick a picture'})"
                            ".then((v) => { document.body.dataset.chosen = JSON.stringify(v); }, "
                            "(e) => { document.body.dataset.chosen = 'error: ' + e; }); return null;"),
            json::Value());
  auto xdo = [&](std::vector<std::string> step, bool find) {
    std::vector<std::string> argv = {"xdotool"};
    if (find) argv.insert(argv.end(), {"search", "--sync", "--name", "Quorvan pick a picture", "windowfocus", "--sync"});
    argv.insert(argv.end(), step.begin(), step.end());
    pid_t key = spawn(argv, {{"PATH", std::getenv("PATH")}, {"DISPLAY", desktop_.display()}}, dir_ / "xdotool.log");
    auto done = wait_exit(key, std::chrono::seconds(30));
    if (!done) end_group(key);
    EXPECT_TRUE(done.has_value()) << "the chooser did not come";
  };
  xdo({"key", "ctrl+l"}, true);
  xdo({"type", "--delay", "30", (home / "Pictures/picked.png").string()}, false);
  xdo({"key", "Return"}, false);
  const std::string answered = "return document.body.dataset.chosen !== undefined";
  bool got = p.wait_page("main", answered, std::chrono::seconds(3));
  for (int again = 0; again < 10 && !got; ++again) {
    xdo({"key", "Return"}, false);
    got = p.wait_page("main", answered, std::chrono::seconds(3));
  }
  ASSERT_TRUE(got) << "the page got no answer from the chooser";
  ASSERT_EQ(page(p, "main", "return document.body.dataset.chosen;"), json::Value(js(home / "Pictures/picked.png")));
  const std::string n = std::to_string(png.size());
  EXPECT_EQ(json::write_compact(reach(home / "Pictures/picked.png")), "[200," + n + ",1,\"bytes " + n + "\"]");
  const json::Value beside = reach(home / "Pictures/beside.png");
  EXPECT_EQ(json::write_compact(beside.as_array().at(0)), "403");
  // Picking a file does not open the folder it is in, nor the home folder.
  EXPECT_EQ(json::write_compact(reach(home / "Documents/private.png").as_array().at(0)), "403");
}

// A take whose project.json is broken, with no backup, stays in the library: shown as damaged with
// the reason, beside a sound take, and it can be deleted from there.
TEST_F(Gui, TheLibraryShowsATakeWhoseProjectCannotBeReadAsDamaged) {
  const fs::path rec = dir_ / "home" / "Videos" / "Quorvan";
  const fs::path good = write_project(rec / "Good take", false);
  {
    auto m = models::ProjectManifest::create();
    m.media.screen_preview = "media/screen/preview.mp4";
    std::ofstream(good / "project.json") << json::to_pretty(m);
    fs::create_directories(good / "media/screen");
    std::ofstream(good / "media/screen/preview.mp4") << "p";
  }
  fs::create_directories(rec / "Broken take" / "media/screen/segments");
  std::ofstream(rec / "Broken take" / "project.json") << "{\"version\": 3, \"createdAt\": ";
  // A take whose manifest names a media file outside its folder is damaged too.
  const fs::path crafted = write_project(rec / "Crafted take", false);
  {
    auto m = models::ProjectManifest::create();
    m.media.screen_preview = "/etc/passwd";
    std::ofstream(crafted / "project.json") << json::to_pretty(m);
  }
  Program& p = launch_ready();
  ASSERT_TRUE(p.op("show", {{"label", json::Value("main")}}));
  bool shown = false;
  for (int attempt = 0; attempt < 15 && !shown; ++attempt) {
    page(p, "main", "await c.emit('menu-open-project', null); return null;");
    shown = p.wait_page("main", "return document.querySelectorAll('[data-testid=damaged-project]').length === 2", std::chrono::seconds(2));
  }
  ASSERT_TRUE(shown) << "the library did not show the damaged takes";
  const json::Value rows = page(p, "main", R"(
    return [...document.querySelectorAll('[data-testid=project], [data-testid=damaged-project]')].map((r) =>
      [r.dataset.testid, r.querySelector('.name').textContent, r.querySelector('.meta').textContent,
       !!r.querySelector('[data-testid=open-project]')]).sort((a, b) => a[1] < b[1] ? -1 : 1);)");
  ASSERT_TRUE(rows.is_array() && rows.as_array().size() == 3) << json::write_compact(rows);
  const auto& r = rows.as_array();
  EXPECT_EQ(r[0].as_array()[1], json::Value("Broken take"));
  EXPECT_EQ(r[0].as_array()[0], json::Value("damaged-project"));
  EXPECT_TRUE(r[0].as_array()[2].as_string().starts_with("This take cannot be opened: Failed to parse manifest JSON")) << json::write_compact(r[0]);
  EXPECT_EQ(r[0].as_array()[3], json::Value(false)) << "a damaged take offers no Edit";
  EXPECT_EQ(r[1].as_array()[1], json::Value("Crafted take"));
  EXPECT_NE(r[1].as_array()[2].as_string().find("leaves the project folder: /etc/passwd"), std::string::npos) << json::write_compact(r[1]);
  EXPECT_EQ(r[2].as_array()[0], json::Value("project"));
  EXPECT_EQ(r[2].as_array()[1], json::Value("Good take"));
  const fs::path shots = fs::path(QUORVAN_BINARY_DIR) / "shell-screenshots";
  fs::create_directories(shots);
  // A snapshot of a busy page may take a few tries.
  std::optional<json::Value> snap;
  for (int attempt = 0; attempt < 5 && !snap; ++attempt) {
    page(p, "main", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
    snap = p.op("snapshot", {{"label", json::Value("main")}, {"path", json::Value((shots / "library-damaged.png").string())}},
                std::chrono::seconds(8));
  }
  EXPECT_TRUE(snap && fs::exists(shots / "library-damaged.png"));
  // Deleting it from the library removes the folder.
  page(p, "main", R"(
    const row = [...document.querySelectorAll('[data-testid=damaged-project]')].find((r) => r.querySelector('.name').textContent === 'Broken take');
    row.querySelector('[data-testid=delete-project]').click(); return null;)");
  ASSERT_TRUE(p.wait_page("main", "return !!document.querySelector('[data-testid=confirm-delete-yes]')"));
  page(p, "main", "document.querySelector('[data-testid=confirm-delete-yes]').click(); return null;");
  EXPECT_TRUE(p.wait_page("main", "return document.querySelectorAll('[data-testid=damaged-project]').length === 1"));
  EXPECT_FALSE(fs::exists(rec / "Broken take"));
}

// The file choosers: each is a real window, found by its title and answered from the keyboard. The
// page's promise settles when the chooser closes; its answer is written into the page for the test.
TEST_F(Gui, FileChoosersAnswerThePathOrNull) {
  if (!program_on_path("xdotool")) GTEST_SKIP() << "xdotool is needed to answer a file chooser";
  Program& p = launch_ready();
  fs::path folder = dir_ / "home" / "takes";
  fs::create_directories(folder / "inner");
  std::ofstream(folder / "first take.mp4") << "x";
  std::ofstream(folder / "second take.mp4") << "y";

  // Asks the page for a chooser, then runs xdotool steps: the first once the chooser has the focus, the
  // others after it ("type" takes every argument after it as its text, so it ends a step). The chooser
  // may still be busy with what was typed when the last key comes (it then drops the key): the last
  // step is repeated until the page has its answer.
  auto choose = [&](const std::string& call, const std::string& title,
                    std::vector<std::vector<std::string>> steps) -> std::string {
    EXPECT_EQ(page(p, "main", "delete document.body.dataset.chosen; c.dialog." + call +
                                  ".then((v) => { document.body.dataset.chosen = JSON.stringify(v); }, "
                                  "(e) => { document.body.dataset.chosen = 'error: ' + e; }); return null;"),
              json::Value());
    auto run = [&](const std::vector<std::string>& step, bool find) {
      std::vector<std::string> argv = {"xdotool"};
      if (find) argv.insert(argv.end(), {"search", "--sync", "--name", title, "windowfocus", "--sync"});
      argv.insert(argv.end(), step.begin(), step.end());
      pid_t key = spawn(argv, {{"PATH", std::getenv("PATH")}, {"DISPLAY", desktop_.display()}}, dir_ / "xdotool.log");
      auto done = wait_exit(key, std::chrono::seconds(30));
      if (!done) end_group(key);
      EXPECT_TRUE(done.has_value()) << title << ": the chooser did not come";
    };
    for (std::size_t i = 0; i < steps.size(); ++i) run(steps[i], i == 0);
    const std::string answered = "return document.body.dataset.chosen !== undefined";
    bool got = p.wait_page("main", answered, std::chrono::seconds(3));
    for (int again = 0; again < 10 && !got; ++again) {
      run(steps.back(), false);
      got = p.wait_page("main", answered, std::chrono::seconds(3));
    }
    if (!got) {
      ADD_FAILURE() << title << ": the page got no answer";
      return "no answer";
    }
    auto text = page(p, "main", "return document.body.dataset.chosen;");
    return text.is_string() ? text.as_string() : json::write_compact(text);
  };
  auto js = [](const fs::path& path) { return json::write_compact(json::Value(path.string())); };
  const std::string filters = "filters: [{name: 'Recordings', extensions: ['mp4', 'MOV']}]";

  // Saving: the default name in the default folder as it is offered, a typed name, and a cancel.
  EXPECT_EQ(choose("save({title: 'Quorvan save one', defaultPath: " + js(folder / "new take.mp4") + ", " + filters + "})",
                   "Quorvan save one", {{"key", "Return"}}),
            js(folder / "new take.mp4"));
  EXPECT_EQ(choose("save({title: 'Quorvan save two', defaultPath: " + js(folder) + "})", "Quorvan save two",
                   {{"key", "ctrl+a"}, {"type", "--delay", "30", "typed name.mp4"}, {"key", "Return"}}),
            js(folder / "typed name.mp4"));
  EXPECT_EQ(choose("save({title: 'Quorvan save three'})", "Quorvan save three", {{"key", "Escape"}}), "null");
  // Nothing is written by the chooser itself.
  EXPECT_FALSE(fs::exists(folder / "new take.mp4"));

  // Opening: a file picked by its path, several as a list, a folder, and a cancel.
  EXPECT_EQ(choose("open({title: 'Quorvan open one', defaultPath: " + js(folder) + ", " + filters + "})", "Quorvan open one",
                   {{"key", "ctrl+l"}, {"type", "--delay", "30", (folder / "first take.mp4").string()}, {"key", "Return"}}),
            js(folder / "first take.mp4"));
  EXPECT_EQ(choose("open({title: 'Quorvan open two', multiple: true, defaultPath: " + js(folder / "second take.mp4") + "})",
                   "Quorvan open two", {{"key", "Return"}}),
            "[" + js(folder / "second take.mp4") + "]");
  EXPECT_EQ(choose("open({title: 'Quorvan open three', directory: true, defaultPath: " + js(folder / "inner") + "})",
                   "Quorvan open three", {{"key", "Return"}}),
            js(folder / "inner"));
  EXPECT_EQ(choose("open({title: 'Quorvan open four', multiple: true})", "Quorvan open four", {{"key", "Escape"}}), "null");

  // A file outside the file scope can be picked; picking it does not let the page read it.
  if (fs::exists("/etc/hostname")) {
    EXPECT_EQ(choose("open({title: 'Quorvan open five'})", "Quorvan open five",
                     {{"key", "ctrl+l"}, {"type", "--delay", "30", "/etc/hostname"}, {"key", "Return"}}),
              js("/etc/hostname"));
    EXPECT_TRUE(refusal(p, "main", "c.fs.readTextFile('/etc/hostname')").starts_with("forbidden path"));
  }
  // A window without the grant gets no chooser.
  EXPECT_EQ(refusal(p, "countdown", "c.dialog.save({})"), "Command plugin:dialog|save not allowed by ACL");
}

// Each dialog a page asks for draws on the screen, also when it lies wholly inside the window that
// asked: the main window as large as the editor's, as when the export asks where to save. The dialog
// is found as a real window by its title; its area on the screen, grabbed from the root window, holds
// the dialog's many colours and not one flat fill; Escape then answers the page as a dismissal.
TEST_F(Gui, DialogsDrawOverAnEditorSizedWindow) {
  if (!program_on_path("xdotool")) GTEST_SKIP() << "xdotool is needed to find and dismiss the dialogs";
  if (!can_grab_screen()) GTEST_SKIP() << "ImageMagick's import is needed to look at the screen";
  Program& p = launch_ready();
  page(p, "main", "const w = c.getCurrentWindow(); await w.setSize(1440, 900); await w.center(); await w.show(); return null;");
  ASSERT_TRUE(p.wait_state([](const json::Value& s) {
    const json::Value* w = window_of(s, "main");
    return w && w->find("visible")->as_bool() && w->find("width")->as_number() == 1440 && w->find("height")->as_number() == 900;
  })) << "the main window did not take the editor's size";
  const fs::path shots = fs::path(QUORVAN_BINARY_DIR) / "shell-screenshots";
  fs::create_directories(shots);
  const std::map<std::string, std::string> env{{"PATH", std::getenv("PATH")}, {"DISPLAY", desktop_.display()}};
  // What a program prints, when it ends within the limit.
  auto output_of = [&](const std::vector<std::string>& argv) -> std::optional<std::string> {
    const fs::path out = dir_ / "tool.out";
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    pid_t pid = spawn(argv, env, dir_ / "tools.log", fd);
    close(fd);
    auto rc = wait_exit(pid, std::chrono::seconds(30));
    if (!rc) end_group(pid);
    if (rc != 0) return std::nullopt;
    std::ifstream f(out, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  struct Case {
    const char* what;
    std::string title;
    std::string call;  // with the title in it
    const char* answer;
  };
  const std::string take = json::write_compact(json::Value((dir_ / "home/Take.mp4").string()));
  const Case cases[] = {
      {"a message", "Quorvan look message", "message('The take was saved.', {title: 'Quorvan look message', buttons: 'OkCancel'})", "false"},
      {"the save chooser", "Quorvan look save",
       "save({title: 'Quorvan look save', defaultPath: " + take + ", filters: [{name: 'MP4 video', extensions: ['mp4']}]})", "null"},
      {"the open chooser", "Quorvan look open", "open({title: 'Quorvan look open', filters: [{name: 'Pictures', extensions: ['png']}]})", "null"},
      {"the folder chooser", "Quorvan look folder", "open({title: 'Quorvan look folder', directory: true})", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& title = c.title;
    page(p, "main", "delete document.body.dataset.answer; c.dialog." + c.call +
                        ".then((v) => { document.body.dataset.answer = JSON.stringify(v); }, (e) => { document.body.dataset.answer = 'error: ' + e; });"
                        " return null;");
    auto found = output_of({"xdotool", "search", "--sync", "--name", title});
    ASSERT_TRUE(found && !found->empty()) << title << ": no such window came";
    const std::string id = found->substr(0, found->find('\n'));
    auto geometry = output_of({"xdotool", "getwindowgeometry", "--shell", id});
    ASSERT_TRUE(geometry) << title;
    auto field = [&](const std::string& name) {
      auto at = geometry->find(name + "=");
      return at == std::string::npos ? -1 : std::atoi(geometry->c_str() + at + name.size() + 1);
    };
    const int x = field("X"), y = field("Y"), width = field("WIDTH"), height = field("HEIGHT");
    ASSERT_GT(width, 0) << *geometry;
    ASSERT_GT(height, 0) << *geometry;
    // The case this is about: the dialog lies wholly inside the main window.
    auto st = p.state();
    const json::Value* mw = st ? window_of(*st, "main") : nullptr;
    ASSERT_TRUE(mw);
    const int mx = static_cast<int>(mw->find("x")->as_number()), my = static_cast<int>(mw->find("y")->as_number());
    EXPECT_TRUE(x >= mx && y >= my && x + width <= mx + 1440 && y + height <= my + 900)
        << title << " at " << x << "," << y << " " << width << "x" << height << " is not inside the main window at " << mx << "," << my;
    // The dialog draws a moment after it maps: the screen is grabbed again (bounded) until its area
    // shows more than a flat fill.
    const fs::path png = shots / (std::string("dialog-") + title.substr(title.rfind(' ') + 1) + ".png");
    std::size_t colours = 0;
    for (auto until = Clock::now() + std::chrono::seconds(20); colours <= 20 && Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (grab_root_png(desktop_.display(), png, dir_ / "import.log") != 0) continue;
      auto rgb = output_of({"/usr/bin/convert", png.string(), "-crop", std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y), "+repage", "-depth", "8",
                            "rgb:-"});
      if (!rgb || rgb->size() != static_cast<std::size_t>(width) * height * 3) continue;
      std::unordered_set<std::uint32_t> seen;
      for (std::size_t i = 0; i + 2 < rgb->size(); i += 3)
        seen.insert(static_cast<std::uint32_t>(static_cast<unsigned char>((*rgb)[i])) << 16 |
                    static_cast<std::uint32_t>(static_cast<unsigned char>((*rgb)[i + 1])) << 8 | static_cast<unsigned char>((*rgb)[i + 2]));
      colours = seen.size();
    }
    EXPECT_GT(colours, 20u) << title << ": its area on the screen is a flat fill (" << colours << " colours), see " << png;
    // Escape dismisses it (xdotool may complain that the window went away under its key release); the
    // key is let go again in any case, or the next dialog would close at once.
    for (const std::vector<std::string>& argv : {std::vector<std::string>{"xdotool", "search", "--sync", "--name", title, "windowfocus", "--sync", "key", "Escape"},
                                                 std::vector<std::string>{"xdotool", "keyup", "Escape"}}) {
      pid_t key = spawn(argv, env, dir_ / "xdotool.log");
      auto done = wait_exit(key, std::chrono::seconds(30));
      if (!done) end_group(key);
      EXPECT_TRUE(done.has_value()) << title << ": xdotool did not end";
    }
    EXPECT_TRUE(p.wait_page("main", "return document.body.dataset.answer === " + json::write_compact(json::Value(std::string(c.answer)))))
        << title << ": the page got no dismissal";
  }
}

TEST_F(Gui, ScreenshotsOfEachConfiguredWindow) {
  Program& p = launch_ready();
  fs::path out = fs::path(QUORVAN_BINARY_DIR) / "shell-screenshots";
  fs::create_directories(out);
  for (const char* label : {"main", "countdown", "webcam-preview", "recording-controls"}) {
    ASSERT_TRUE(p.op("show", {{"label", json::Value(label)}}));
    ASSERT_TRUE(p.wait_state([&](const json::Value& s) { return window_of(s, label)->find("visible")->as_bool(); }));
    fs::path png = out / (std::string(label) + ".png");
    fs::remove(png);
    // A view that was just mapped may not have drawn yet: wait for two frames, and ask again when a
    // snapshot does not come.
    std::optional<json::Value> r;
    for (int attempt = 0; attempt < 5 && !r; ++attempt) {
      page(p, label, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
      r = p.op("snapshot", {{"label", json::Value(label)}, {"path", json::Value(png.string())}}, std::chrono::seconds(6));
    }
    ASSERT_TRUE(r) << label;
    ASSERT_TRUE(fs::exists(png)) << label;
    EXPECT_GT(fs::file_size(png), 500u) << label;
  }
  // The whole screen too, when the X tools are there.
  if (can_grab_screen()) {
    fs::path root = out / "screen.png";
    EXPECT_EQ(grab_root_png(desktop_.display(), root, dir_ / "import.log"), 0);
    EXPECT_TRUE(fs::exists(root));
  }
}

}  // namespace
