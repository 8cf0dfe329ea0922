#include "app/setup.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "core/app_handle.hpp"
#include "commands/files.hpp"
#include "commands/merge.hpp"
#include "commands/window.hpp"

namespace quorvan::app {
using namespace quorvan::core;

namespace shell = platform::shell;
using shell::MenuItemSpec;
using shell::StandardItem;
using shell::SubmenuSpec;

namespace {

MenuItemSpec own(std::string id, std::string text, std::string accel = {}) {
  return MenuItemSpec{.id = std::move(id), .text = std::move(text), .enabled = true, .accelerator = std::move(accel)};
}
MenuItemSpec standard(StandardItem item, std::string text = {}) {
  return MenuItemSpec{.text = std::move(text), .standard = item};
}

// A tray item of the shell as the window commands see it.
class ShellTrayItem final : public commands::window::TrayItem {
 public:
  explicit ShellTrayItem(std::shared_ptr<shell::MenuItemHandle> h) : h_(std::move(h)) {}
  Result<void> set_enabled(bool enabled) override { return h_->set_enabled(enabled); }
  Result<void> set_text(std::string text) override { return h_->set_text(std::move(text)); }

 private:
  std::shared_ptr<shell::MenuItemHandle> h_;
};

}  // namespace

std::vector<SubmenuSpec> app_menu_bar() {
  MenuItemSpec about = standard(StandardItem::About, "About Quorvan");
  about.about = shell::AboutMetadata{"Quorvan", "0.1.5", "0.1.5"};
  // Built in this order; shown Quorvan, File, Edit, Export, Window, Help.
  SubmenuSpec app_menu{"Quorvan",
                       {about, shell::separator(), standard(StandardItem::Services), shell::separator(),
                        standard(StandardItem::Hide, "Hide Quorvan"), standard(StandardItem::HideOthers),
                        standard(StandardItem::ShowAll), shell::separator(), standard(StandardItem::Quit, "Quit Quorvan")}};
  SubmenuSpec file{"File",
                   {own("open_project", "Open Project...", "CmdOrCtrl+O"), shell::separator(),
                    own("save_project", "Save Project As...", "CmdOrCtrl+Shift+S"), shell::separator(),
                    own("new_recording", "New Recording", "CmdOrCtrl+N")}};
  SubmenuSpec edit{"Edit",
                   {standard(StandardItem::Undo), standard(StandardItem::Redo), shell::separator(),
                    standard(StandardItem::Cut), standard(StandardItem::Copy), standard(StandardItem::Paste),
                    standard(StandardItem::SelectAll)}};
  SubmenuSpec export_menu{"Export", {own("export_video", "Export Video...", "CmdOrCtrl+E")}};
  SubmenuSpec help{"Help", {own("open_license", "Proprietary License"), own("open_eula", "End User License Agreement")}};
  SubmenuSpec window{"Window",
                     {standard(StandardItem::Minimize), standard(StandardItem::Maximize), shell::separator(),
                      standard(StandardItem::CloseWindow)}};
  // X11 has no services menu and no hiding of other programs: those two items are left out here.
  for (auto* m : {&app_menu}) {
    std::erase_if(m->items, [](const MenuItemSpec& i) {
      return i.standard == StandardItem::Services || i.standard == StandardItem::HideOthers;
    });
    // and the separator that stood alone between About and Hide
    for (std::size_t i = 1; i < m->items.size(); ++i)
      if (m->items[i].standard == StandardItem::Separator && m->items[i - 1].standard == StandardItem::Separator)
        m->items.erase(m->items.begin() + static_cast<long>(i--));
  }
  return {app_menu, file, edit, export_menu, window, help};
}

std::vector<MenuItemSpec> tray_menu_items() {
  auto item = [](std::string id, std::string text, bool enabled) {
    return MenuItemSpec{.id = std::move(id), .text = std::move(text), .enabled = enabled};
  };
  return {item("stop_recording", "Stop Recording", false), item("pause_resume_recording", "Pause Recording", false),
          item("show", "Show", true), item("quit", "Quit", true)};
}

void on_app_menu_event(shell::App& app, const States& states, std::string_view id) {
  namespace w = commands::window;
  static const std::pair<std::string_view, core::Event<>> events[] = {
      {"new_recording", w::kMenuNewRecording},
      {"open_project", w::kMenuOpenProject},
      {"save_project", w::kMenuSaveProject},
      {"export_video", w::kMenuExportVideo},
  };
  for (const auto& [item, event] : events)
    if (id == item) return app.emit(event.name, json::Value());
  if (id == "open_eula" || id == "open_license") {
    if (const AppHandle* handle = states.find<AppHandle>()) commands::files::handle_legal_menu_item(id, *handle);
  }
}

void on_tray_menu_event(shell::App& app, std::string_view id) {
  namespace w = commands::window;
  if (id == "pause_resume_recording") return app.emit(w::kMenuTogglePauseRecording.name, json::Value());
  if (id == "stop_recording") return app.emit(w::kMenuStopRecording.name, json::Value());
  if (id == "show") {
    if (!app.has_window("main")) return;
    (void)app.show_window("main");
    (void)app.focus_window("main");
    return;
  }
  if (id == "quit") app.exit(0);
}

void on_second_instance(shell::App& app, std::vector<std::string>, std::string) {
  // A second launch opens nothing: its arguments and folder are dropped. It always brings the main
  // window back: one that is gone is made again from its configuration.
  if (!app.has_window("main")) {
    for (const auto& spec : app.context().config.windows)
      if (spec.label == "main") {
        if (auto r = app.create_window(spec); !r) return;
        break;
      }
  }
  (void)app.show_window("main");
  (void)app.focus_window("main");
}

void init_logger() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    const char* style = std::getenv("QUORVAN_LOG_STYLE");
    std::string_view s = style ? style : "auto";
    if (s == "always") sink->set_color_mode(spdlog::color_mode::always);
    else if (s == "never") sink->set_color_mode(spdlog::color_mode::never);
    else sink->set_color_mode(isatty(2) ? spdlog::color_mode::automatic : spdlog::color_mode::never);
    sink->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%l%$ %n: %v");

    // Directives: "info", "quorvan::commands::merge=debug", comma separated.
    struct Directive {
      std::string target;
      spdlog::level::level_enum level;
    };
    std::vector<Directive> directives;
    if (const char* env = std::getenv("QUORVAN_LOG")) {
      std::string_view rest(env);
      while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        std::string target;
        if (auto eq = item.find('='); eq != std::string_view::npos) {
          target = std::string(item.substr(0, eq));
          item = item.substr(eq + 1);
        }
        std::string word(item);
        if (word == "error") word = "err";
        if (word == "warning") word = "warn";
        auto level = spdlog::level::from_str(word);
        if (level == spdlog::level::off && word != "off") continue;
        directives.push_back({target, level});
      }
    }
    auto level_for = [&](const std::string& name) {
      spdlog::level::level_enum level = spdlog::level::err;
      std::size_t best = 0;
      bool any = false;
      for (const auto& d : directives) {
        bool match = d.target.empty() || name == d.target || name.starts_with(d.target + "::");
        if (!match) continue;
        std::size_t weight = d.target.empty() ? 0 : d.target.size() + 1;
        if (!any || weight >= best) {
          level = d.level;
          best = weight;
          any = true;
        }
      }
      return level;
    };
    // Modules log under their path (the target); known ones are set up now, and every logger already
    // made is moved onto the one sink.
    for (const char* name : {"quorvan", "app", "shell", "updater", "quorvan::commands::files", "quorvan::commands::merge",
                             "quorvan::commands::library", "quorvan::commands::project", "quorvan::commands::settings",
                             "quorvan::commands::preview", "quorvan::commands::process_util"}) {
      if (spdlog::get(name)) continue;
      spdlog::register_logger(std::make_shared<spdlog::logger>(name, sink));
    }
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
      l->sinks().clear();
      l->sinks().push_back(sink);
      l->set_level(level_for(l->name()));
    });
    auto def = std::make_shared<spdlog::logger>("quorvan", sink);
    def->set_level(level_for("quorvan"));
    spdlog::set_default_logger(def);
  });
}

Result<void> app_setup(shell::App& app, States& states) {
  // 1. The menu bar.
  const States* st = &states;
  if (auto r = app.set_menu_bar(app_menu_bar(), [st](shell::App& a, std::string_view id) { on_app_menu_event(a, *st, id); }); !r)
    return r;
  app.journal("setup menu");
  // 2. The tray, whose two recording items the window commands change.
  if (!app.context().default_window_icon) {
    std::fputs("the configuration has no default window icon for the tray\n", stderr);
    std::abort();
  }
  shell::TraySpec tray;
  tray.id = "main";
  tray.icon = *app.context().default_window_icon;
  tray.items = tray_menu_items();
  tray.menu_on_left_click = true;
  tray.on_menu_event = [](shell::App& a, std::string_view id) { on_tray_menu_event(a, id); };
  auto items = app.build_tray(std::move(tray));
  if (!items) return fail(items.error());
  auto recording_items = std::make_shared<commands::window::TrayRecordingItems>();
  recording_items->stop = std::make_shared<ShellTrayItem>((*items)[0]);
  recording_items->pause = std::make_shared<ShellTrayItem>((*items)[1]);
  if (states.find<commands::window::TrayRecordingItems>()) std::abort();  // registered once
  states.put<commands::window::TrayRecordingItems>(recording_items);
  app.journal("setup tray");
  // 3. The logger.
  init_logger();
  app.journal("setup logger");
  // 4. Projects left behind by an interrupted merge go before the first command is served.
  commands::merge::cleanup_unfinished_merges();
  app.journal("setup cleanup_unfinished_merges");
  // 5. To the front.
  if (app.on_main_thread()) app.activate();
  app.journal("setup activate");
  return ok();
}

}  // namespace quorvan::app
