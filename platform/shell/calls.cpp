// Page calls: a script message becomes an invocation, passes the access table, reaches its handler,
// and is answered exactly once on the main thread.
#include <fmt/format.h>

#include "base/command_text.hpp"
#include "platform/shell/schemes.hpp"
#include "platform/shell/plugin_commands.hpp"
#include "platform/shell/plugin_handlers.hpp"

namespace quorvan::platform::shell {

namespace {

using Responder = std::function<void(Result<std::string>)>;

// The one script context in which answers are made (main thread only; it lives as long as the process).
// One pending reply of a page call: answered once, on the main thread, whichever thread answers. A
// call whose responder is dropped unanswered is still settled (with an error), so no page promise
// waits for ever. The answer's value is made in the context that the call's own message came in:
// WebKit serialises a reply through that context, and a value of another JavaScript machine of the
// process (a context of our own) broke its heap once answers were large and frequent.
struct PendingReply {
  AppImpl* app;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::atomic<bool> done{false};

  PendingReply(AppImpl* a, WebKitScriptMessageReply* r, JSCValue* message)
      : app(a), reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}
  ~PendingReply() {
    WebKitScriptMessageReply* r = reply;
    JSCContext* ctx = context;
    const bool answer_now = !done.exchange(true);
    auto finish = [r, ctx, answer_now] {
      if (answer_now) {
        webkit_script_message_reply_return_error_message(r, "The command ended without an answer");
        webkit_script_message_reply_unref(r);
      }
      g_object_unref(ctx);
    };
    if (app->on_main_thread()) finish();
    else app->post(finish);
  }

  static void answer(const std::shared_ptr<PendingReply>& self, Result<std::string> a) {
    if (self->done.exchange(true)) return;
    self->app->note_answer();
    WebKitScriptMessageReply* r = self->reply;
    // The lambda keeps the reply record (and so its context) alive until it has run.
    auto finish = [self, r, a = std::move(a)] {
      if (a) {
        // The answer travels as JSON text; the page's client parses it.
        JSCValue* v = jsc_value_new_string(self->context, a->c_str());
        webkit_script_message_reply_return_value(r, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(r, a.error().c_str());
      }
      webkit_script_message_reply_unref(r);
    };
    if (self->app->on_main_thread()) finish();
    else self->app->post(std::move(finish));
  }
};

}  // namespace

void AppImpl::on_message(WindowImpl& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(this, reply, value);
  Invocation call;
  call.respond = [pending](Result<std::string> a) { PendingReply::answer(pending, std::move(a)); };
  char* text = jsc_value_to_json(value, 0);
  auto msg = json::parse(text ? text : "null");
  g_free(text);
  const char* uri = webkit_web_view_get_uri(w.view);
  call.window_label = w.label;
  call.webview_label = w.label;
  call.url = uri ? uri : "";
  call.local = is_app_uri(call.url);
  const json::Value* cmd = msg ? msg->find("cmd") : nullptr;
  if (!cmd || !cmd->is_string()) {
    call.respond(fail("a call needs a command name"));
    return;
  }
  call.command = cmd->as_string();
  if (const json::Value* raw = msg->find("raw"); raw && raw->is_array()) {
    std::vector<std::uint8_t> bytes;
    for (const auto& b : raw->as_array()) {
      if (!b.is_integer() || b.type() != json::Value::Type::UInt || b.as_uint() > 255) {
        call.respond(fail("a raw payload holds bytes 0 to 255"));
        return;
      }
      bytes.push_back(static_cast<std::uint8_t>(b.as_uint()));
    }
    call.raw = std::move(bytes);
  } else if (const json::Value* args = msg->find("args")) {
    call.args = *args;
  }
  if (!call.args.is_object()) call.args = json::Value(json::Object{});
  dispatch(call);
}

void AppImpl::dispatch(Invocation& call) {
  // Only the application's own pages may call anything at all.
  if (!call.local) {
    call.respond(fail(fmt::format("Command {} not allowed by ACL", call.command)));
    return;
  }
  if (auto key = split_plugin_key(call.command)) {
    CallSite site{call.window_label, call.webview_label, call.local, call.url};
    auto grants = ctx_.authority ? ctx_.authority->check(call.command, site)
                                 : Result<std::vector<const CommandGrant*>>(fail(fmt::format("Command {} not allowed by ACL", call.command)));
    if (!grants) {
      call.respond(fail(grants.error()));
      return;
    }
    // Only the commands of the plug-ins' table reach a handler.
    if (!serves(key->plugin, key->command)) {
      call.respond(fail(fmt::format("Command {} not found", call.command)));
      return;
    }
    if (Plugin* p = plugin(key->plugin)) {
      p->handle(*this, key->command, call, *grants);
      return;
    }
    Core::handle(*this, key->plugin, key->command, call);
    return;
  }
  if (ctx_.authority && ctx_.authority->table().check_app_commands) {
    CallSite site{call.window_label, call.webview_label, call.local, call.url};
    if (auto g = ctx_.authority->check(call.command, site); !g) {
      call.respond(fail(g.error()));
      return;
    }
  }
  if (handler_ && handler_(call)) return;
  call.respond(fail(command_not_found(call.command)));
}

void answer(Invocation& call, const json::Value& v) { call.respond(json::write_compact(v)); }
void answer_error(Invocation& call, std::string text) { call.respond(fail(std::move(text))); }

void Plugin::handle(App& app, std::string_view command, Invocation& call,
                    const std::vector<const CommandGrant*>& grants) {
  if (PluginHandler run = handler_of(kPluginTables, name(), command)) {
    PluginCall served{app, this, command, call, grants};
    return run(served);
  }
  answer_error(call, fmt::format("Command plugin:{}|{} is not available", name(), command));
}

void answer_async(App& app, Invocation& call, std::function<Result<json::Value>()> fn) {
  answer_async(static_cast<AppImpl&>(app).call_threads(), call, std::move(fn));
}

void answer_async(system::ThreadGroup& owner, Invocation& call, std::function<Result<json::Value>()> fn) {
  // The responder is shared with the thread: when no thread starts, it is still here to answer.
  auto respond = std::make_shared<Responder>(std::move(call.respond));
  const bool started = owner.start([respond, fn = std::move(fn)](std::stop_token) {
    auto r = fn();
    if (r) (*respond)(json::write_compact(*r));
    else (*respond)(fail(r.error()));
  });
  if (!started) (*respond)(fail(std::string(kEndingText)));
}

}  // namespace quorvan::platform::shell
