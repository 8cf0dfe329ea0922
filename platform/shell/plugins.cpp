// The program's small plug-ins: single instance, opener, shell and process.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/system/page_access.hpp"
#include "platform/system/process.hpp"
#include "platform/shell/plugin_args.hpp"
#include "platform/shell/plugin_handlers.hpp"
#include "platform/shell/scope.hpp"
#include "platform/shell/shell_impl.hpp"
#include "platform/shell/single_instance.hpp"

namespace quorvan::platform::shell {

namespace fs = std::filesystem;

namespace {

// ---- single instance ----
class SingleInstance final : public Plugin {
 public:
  explicit SingleInstance(SecondInstanceFn fn) : fn_(std::move(fn)) {}
  std::string_view name() const override { return "single-instance"; }
  Result<void> init(App& app, const json::Value&) override {
    auto dir = instance_dir(app.context().config.identifier);
    if (!dir) {
      shell_log()->error("[Shell] single instance off: {}", dir.error());
      return ok();
    }
    HandOver m;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) m.cwd = cwd;
    // The command line, as the kernel has it.
    if (std::ifstream f("/proc/self/cmdline", std::ios::binary); f) {
      std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      std::size_t start = 0;
      while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        m.args.push_back(all.substr(start, end - start));
        start = end + 1;
      }
    }
    App* a = &app;
    auto r = InstanceLock::acquire(*dir, app.context().config.identifier, m, [a, fn = fn_](HandOver h) {
      a->post([a, fn, h = std::move(h)]() mutable {
        a->journal("second instance");
        if (fn) fn(*a, std::move(h.args), std::move(h.cwd));
      });
    });
    if (!r) {
      shell_log()->error("[Shell] single instance off: {}", r.error());
      return ok();
    }
    if (r->first == InstanceLock::Outcome::HandedOver) {
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(0);
    }
    if (r->first == InstanceLock::Outcome::Unreachable)
      shell_log()->error("[Shell] another instance holds the lock but does not answer; starting anyway");
    lock_ = std::move(r->second);
    if (lock_) static_cast<AppImpl&>(app).add_before_restart([this] { lock_->release(); });
    return ok();
  }

 private:
  SecondInstanceFn fn_;
  std::unique_ptr<InstanceLock> lock_;
};

// Opens a path or an address with the desktop's default application.
Result<void> open_default(std::string_view target) {
  return system::spawn_detached({"xdg-open", std::string(target)});
}

// A path the opener is to show in the file manager: it must lie in what the pages may reach, like
// every path a page names, and exist. Its resolved form.
Result<fs::path> revealable(std::string_view given) {
  auto resolved = system::page_access().check(given);
  if (!resolved) return fail(resolved.error());
  std::error_code ec;
  if (!fs::exists(*resolved, ec)) return fail(fmt::format("Path does not exist: {}", given));
  return resolved;
}

// ---- opener ----
class Opener final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
};

// The opener's scope of the access table; none when there is no table.
const ScopeSet* opener_scope(App& app) {
  const auto& auth = app.context().authority;
  return auth ? auth->global_scope("opener") : nullptr;
}

// ---- shell: registered, but nothing is granted to run through it ----
class ShellPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "shell"; }
  Result<void> init(App&, const json::Value& settings) override {
    open_ = settings.is_object() && plugin_arg<bool>(settings, "open").value_or(false);
    return ok();
  }
  bool open_ = false;
};

// ---- process ----
class Process final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
};

}  // namespace

namespace handlers {

void opener_open_url(PluginCall& c) {
  auto& call = c.call;
  const ScopeSet* scope = opener_scope(c.app);
  auto url = plugin_arg<std::string>(call.args, "url");
  if (!url) return answer_error(call, "open_url needs a url");
  if (!scope || !url_allowed(*url, *scope)) return answer_error(call, fmt::format("Not allowed to open url {}", *url));
  if (auto r = open_default(*url); !r) return answer_error(call, r.error());
  answer(call, json::Value());
}

void opener_reveal_item_in_dir(PluginCall& c) {
  auto& call = c.call;
  std::vector<std::string> paths;
  if (auto p = plugin_arg<std::string>(call.args, "path")) paths.push_back(*p);
  if (const auto* ps = call.args.find("paths"); ps && ps->is_array())
    for (const auto& x : ps->as_array())
      if (x.is_string()) paths.push_back(x.as_string());
  if (paths.empty()) return answer_error(call, "reveal_item_in_dir needs a path");
  // Every path is checked before any is shown.
  std::vector<fs::path> shown;
  for (const auto& p : paths) {
    auto resolved = revealable(p);
    if (!resolved) return answer_error(call, resolved.error());
    shown.push_back(std::move(*resolved));
  }
  // The file manager is asked for the folder that holds the item.
  for (const auto& p : shown)
    if (auto r = open_default(p.parent_path().string()); !r) return answer_error(call, r.error());
  answer(call, json::Value());
}

void shell_run(PluginCall& c) {
  auto& call = c.call;
  auto program = plugin_arg<std::string>(call.args, "program").value_or("");
  // Only a program named by an allow entry of the grant's scope may run; none is granted.
  const auto& auth = c.app.context().authority;
  for (const CommandGrant* g : c.grants) {
    if (!g->scope_id || !auth) continue;
    const ScopeSet* s = auth->command_scope(*g->scope_id);
    if (!s) continue;
    for (const auto& entry : s->allow)
      if (plugin_arg<std::string>(entry, "name").value_or("") == program)
        return answer_error(call, "running programs through the shell plug-in is not supported");
  }
  answer_error(call, fmt::format("program not allowed on the configured shell scope: {}", program));
}

void shell_no_process(PluginCall& c) { answer_error(c.call, "no such process"); }

void shell_open(PluginCall& c) {
  auto& call = c.call;
  auto target = plugin_arg<std::string>(call.args, "path").value_or("");
  bool web = target.starts_with("https://") || target.starts_with("http://") || target.starts_with("mailto:") ||
             target.starts_with("tel:");
  if (!static_cast<ShellPlugin&>(*c.plugin).open_ || !web)
    return answer_error(call, fmt::format("Scoped shell IO error: not allowed to open {}", target));
  if (auto r = open_default(target); !r) return answer_error(call, r.error());
  answer(call, json::Value());
}

void process_exit(PluginCall& c) {
  const json::Value* code_arg = c.call.args.find("code");
  int code =
      code_arg && code_arg->is_integer()
          ? static_cast<int>(code_arg->type() == json::Value::Type::UInt ? code_arg->as_uint() : code_arg->as_int())
          : 0;
  answer(c.call, json::Value());
  c.app.exit(code);
}

void process_restart(PluginCall& c) {
  answer(c.call, json::Value());
  c.app.restart();
}

}  // namespace handlers

std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceFn fn) { return std::make_unique<SingleInstance>(std::move(fn)); }
std::unique_ptr<Plugin> opener_plugin() { return std::make_unique<Opener>(); }
std::unique_ptr<Plugin> shell_plugin() { return std::make_unique<ShellPlugin>(); }
std::unique_ptr<Plugin> process_plugin() { return std::make_unique<Process>(); }

Result<void> open_with_default_application(std::string_view target) { return open_default(target); }

}  // namespace quorvan::platform::shell
