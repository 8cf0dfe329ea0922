// From the shell to the pages: scripts run in a view, callbacks delivered, events emitted to the
// listeners a page registered.
#include <fmt/format.h>

#include "platform/shell/shell_impl.hpp"

namespace quorvan::platform::shell {

void AppImpl::run_script(WindowImpl& w, const std::string& script) {
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void AppImpl::deliver(std::string_view webview_label, std::uint64_t callback_id, const json::Value& payload) {
  WindowImpl* w = window(webview_label);
  if (!w) return;
  run_script(*w, fmt::format("window.__quorvanIpc && window.__quorvanIpc.deliver({}, {});", callback_id,
                             json::write_compact(payload)));
}

namespace {
void emit_in(AppImpl& app, WindowImpl& w, std::string_view event, const json::Value& payload) {
  for (const auto& [id, name] : w.listeners) {
    if (name != event) continue;
    json::Object e;
    e["event"] = json::Value(std::string(event));
    e["payload"] = payload;
    e["id"] = json::Value(id);
    app.deliver(w.label, id, json::Value(std::move(e)));
  }
}
}  // namespace

void AppImpl::emit(std::string_view event, const json::Value& payload) {
  auto fn = [this, event = std::string(event), payload] {
    for (WindowImpl* w : windows()) emit_in(*this, *w, event, payload);
  };
  if (on_main_thread()) fn();
  else post(fn);
}

void AppImpl::emit_to(std::string_view label, std::string_view event, const json::Value& payload) {
  auto fn = [this, label = std::string(label), event = std::string(event), payload] {
    if (WindowImpl* w = window(label)) emit_in(*this, *w, event, payload);
  };
  if (on_main_thread()) fn();
  else post(fn);
}

void deliver_callback(App& app, std::string_view webview_label, std::uint64_t callback_id, const json::Value& payload) {
  auto& impl = static_cast<AppImpl&>(app);
  auto label = std::string(webview_label);
  auto fn = [&impl, label, callback_id, payload] { impl.deliver(label, callback_id, payload); };
  if (impl.on_main_thread()) fn();
  else impl.post(fn);
}

}  // namespace quorvan::platform::shell
