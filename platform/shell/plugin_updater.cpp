// The updater plug-in: asks for an update, downloads it and installs it.
#include <filesystem>

#include <fmt/format.h>

#include "platform/shell/plugin_args.hpp"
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
  void handle(App&, std::string_view command, Invocation& call, const std::vector<const CommandGrant*>&) override {
    Updater updater(settings_, version_);
    if (command == "check") {
      return answer_async(work_, call, [this, updater]() -> Result<json::Value> {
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
    auto rid = plugin_arg<std::uint64_t>(call.args, "rid");
    std::optional<UpdateInfo> info;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (rid)
        if (auto it = pending_.find(*rid); it != pending_.end()) info = it->second;
    }
    if (!info) return answer_error(call, "no such update: check for it first");
    std::filesystem::path dir = update_staging_dir(identifier_);
    if (command == "download") {
      return answer_async(work_, call, [this, updater, info = *info, rid = *rid]() -> Result<json::Value> {
        auto bytes = updater.download(info, work_.token());
        if (!bytes) return fail(bytes.error());
        std::lock_guard<std::mutex> g(lock_);
        downloaded_[rid] = std::move(*bytes);
        return json::Value();
      });
    }
    if (command == "install" || command == "download_and_install") {
      bool fetch = command == "download_and_install";
      return answer_async(work_, call, [this, updater, info = *info, rid = *rid, dir, fetch]() -> Result<json::Value> {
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
    answer_error(call, fmt::format("Command plugin:updater|{} is not available", command));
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

std::unique_ptr<Plugin> updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace quorvan::platform::shell
