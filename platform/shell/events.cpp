// From the shell to the pages: scripts run in a view, callbacks delivered, events emitted to the
// listeners a page registered.
#include <fmt/format.h>

#include "base/json/writer.hpp"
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
// The payload goes into the page as written, so that its members keep their order.
void emit_in(AppImpl& app, WindowImpl& w, std::string_view event, const std::string& payload_json) {
  for (const auto& [id, name] : w.listeners) {
    if (name != event) continue;
    std::string e = "{\"event\":";
    json::append_quoted(e, event);
    e += ",\"payload\":" + payload_json + ",\"id\":" + std::to_string(id) + "}";
    app.run_script(w, fmt::format("window.__quorvanIpc && window.__quorvanIpc.deliver({}, {});", id, e));
  }
}
}  // namespace

void AppImpl::emit(std::string_view event, const json::Value& payload) {
  emit_json(event, json::write_compact(payload));
}

void AppImpl::emit_to(std::string_view label, std::string_view event, const json::Value& payload) {
  emit_json_to(label, event, json::write_compact(payload));
}

void AppImpl::emit_json(std::string_view event, std::string payload_json) {
  auto fn = [this, event = std::string(event), payload = std::move(payload_json)] {
    for (WindowImpl* w : windows()) emit_in(*this, *w, event, payload);
  };
  if (on_main_thread()) fn();
  else post(fn);
}

void AppImpl::emit_json_to(std::string_view label, std::string_view event, std::string payload_json) {
  auto fn = [this, label = std::string(label), event = std::string(event), payload = std::move(payload_json)] {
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
