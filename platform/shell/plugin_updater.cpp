// The updater plug-in: asks for an update, downloads it and installs it.
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/shell/plugin_args.hpp"
#include "platform/shell/plugin_handlers.hpp"
#include "platform/shell/shell_impl.hpp"
#include "platform/shell/updater.hpp"

namespace quorvan::platform::shell {

namespace fs = std::filesystem;

namespace {

class UpdaterPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  Result<void> init(App& app, const json::Value& settings) override {
    settings_ = updater_settings_from(settings);
    version_ = app.context().config.version;
    identifier_ = app.context().config.identifier;
    return ok();
  }
  void check(Invocation& call) {
    Updater updater(settings_, version_);
    answer_async(work_, call, [this, updater]() -> Result<json::Value> {
      auto r = updater.check(work_.token());
      if (!r) return fail(r.error());
      if (!*r) return json::Value();
      std::lock_guard<std::mutex> g(lock_);
      std::uint64_t rid = ++next_;
      pending_[rid] = **r;
      json::Object o;
      o["rid"] = json::Value(rid);
      o["available"] = json::Value(true);
      o["version"] = json::Value((*r)->version);
      o["currentVersion"] = json::Value((*r)->current_version);
      o["body"] = json::Value((*r)->notes);
      o["date"] = json::Value((*r)->date);
      return json::Value(std::move(o));
    });
  }

  // The update a call names by its `rid`, as a check found it; none (answered) when there is none.
  std::optional<std::pair<std::uint64_t, UpdateInfo>> checked(Invocation& call) {
    auto rid = plugin_arg<std::uint64_t>(call.args, "rid");
    std::optional<UpdateInfo> info;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (rid)
        if (auto it = pending_.find(*rid); it != pending_.end()) info = it->second;
    }
    if (!info) {
      answer_error(call, "no such update: check for it first");
      return std::nullopt;
    }
    return std::pair{*rid, std::move(*info)};
  }

  void download(Invocation& call) {
    auto found = checked(call);
    if (!found) return;
    Updater updater(settings_, version_);
    answer_async(work_, call, [this, updater, info = found->second, rid = found->first]() -> Result<json::Value> {
      auto bytes = updater.download(info, work_.token());
      if (!bytes) return fail(bytes.error());
      std::lock_guard<std::mutex> g(lock_);
      downloaded_[rid] = std::move(*bytes);
      return json::Value();
    });
  }

  // Installs what `download` fetched, or (`fetch`) downloads it first.
  void install(Invocation& call, bool fetch) {
    auto found = checked(call);
    if (!found) return;
    Updater updater(settings_, version_);
    std::filesystem::path dir = update_staging_dir(identifier_);
    answer_async(work_, call,
                 [this, updater, info = found->second, rid = found->first, dir, fetch]() -> Result<json::Value> {
                   std::vector<std::uint8_t> bytes;
                   if (fetch) {
                     auto b = updater.download(info, work_.token());
                     if (!b) return fail(b.error());
                     bytes = std::move(*b);
                   } else {
                     std::lock_guard<std::mutex> g(lock_);
                     auto it = downloaded_.find(rid);
                     if (it == downloaded_.end()) return fail("the update has not been downloaded");
                     bytes = it->second;
                   }
                   auto r = updater.install(info, bytes, dir);
                   if (!r) return fail(r.error());
                   return json::Value(r->string());
                 });
  }

 private:
  UpdaterSettings settings_;
  std::string version_, identifier_;
  std::mutex lock_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, UpdateInfo> pending_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> downloaded_;
  // Last, so destroyed first: the threads that use this plug-in are stopped and joined before it goes.
  system::ThreadGroup work_{"updater"};
};

}  // namespace

namespace handlers {

void updater_check(PluginCall& c) { static_cast<UpdaterPlugin&>(*c.plugin).check(c.call); }
void updater_download(PluginCall& c) { static_cast<UpdaterPlugin&>(*c.plugin).download(c.call); }
void updater_install(PluginCall& c) { static_cast<UpdaterPlugin&>(*c.plugin).install(c.call, false); }
void updater_download_and_install(PluginCall& c) { static_cast<UpdaterPlugin&>(*c.plugin).install(c.call, true); }

}  // namespace handlers

std::unique_ptr<Plugin> updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace quorvan::platform::shell
