// The global shortcuts plug-in: key grabs on the X root window, delivered to the page that asked.
#include <fmt/format.h>

#include "platform/shell/plugin_args.hpp"
#include "platform/shell/plugin_handlers.hpp"
#include "platform/shell/shell_impl.hpp"
// X11 last: its macros would break the headers above.
#include <gdk/gdkx.h>

namespace quorvan::platform::shell {

namespace {

// ---- global shortcuts: key grabs on the X root window ----
class Shortcuts final : public Plugin {
 public:
  std::string_view name() const override { return "global-shortcut"; }
  Result<void> init(App& app, const json::Value&) override {
    app_ = &app;
    return ok();
  }
  ~Shortcuts() override {
    if (root_) gdk_window_remove_filter(root_, &Shortcuts::filter, this);
  }
  struct Binding {
    std::string shortcut;
    int keycode = 0;
    unsigned mods = 0;
    std::string webview;
    std::uint64_t handler = 0;
  };
  // The shortcuts a call names ("shortcuts", then "shortcut").
  static std::vector<std::string> named(const Invocation& call) {
    std::vector<std::string> list;
    if (const auto* s = call.args.find("shortcuts"); s && s->is_array())
      for (const auto& x : s->as_array())
        if (x.is_string()) list.push_back(x.as_string());
    if (auto s = plugin_arg<std::string>(call.args, "shortcut")) list.push_back(*s);
    return list;
  }
  void register_named(Invocation& call) {
    auto handler = plugin_arg<std::uint64_t>(call.args, "handler");
    if (!handler) return answer_error(call, "register needs a handler");
    for (const auto& sc : named(call)) {
      if (bindings_.count(sc)) return answer_error(call, fmt::format("Shortcut {} is already registered", sc));
      auto b = grab(sc);
      if (!b) return answer_error(call, b.error());
      b->webview = call.webview_label;
      b->handler = *handler;
      bindings_[sc] = *b;
    }
    answer(call, json::Value());
  }
  void unregister_named(Invocation& call) {
    for (const auto& sc : named(call)) drop(sc);
    answer(call, json::Value());
  }
  void unregister_all(Invocation& call) {
    std::vector<std::string> all;
    for (const auto& [k, v] : bindings_) all.push_back(k);
    for (const auto& k : all) drop(k);
    answer(call, json::Value());
  }
  void is_registered(Invocation& call) {
    const auto list = named(call);
    answer(call, json::Value(!list.empty() && bindings_.count(list.front()) > 0));
  }

 private:
  Result<Binding> grab(const std::string& sc);
  void drop(const std::string& sc);
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data);
  App* app_ = nullptr;
  GdkWindow* root_ = nullptr;
  std::map<std::string, Binding> bindings_;
};

}  // namespace

namespace {
// The lock keys must not change what a shortcut is: grab it with each of their combinations.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

unsigned x_mods(GdkModifierType m) {
  unsigned out = 0;
  if (m & GDK_SHIFT_MASK) out |= ShiftMask;
  if (m & GDK_CONTROL_MASK) out |= ControlMask;
  if (m & GDK_MOD1_MASK) out |= Mod1Mask;
  if (m & (GDK_SUPER_MASK | GDK_MOD4_MASK)) out |= Mod4Mask;
  return out;
}
}  // namespace

Result<Shortcuts::Binding> Shortcuts::grab(const std::string& sc) {
  std::string accel = gtk_accelerator(sc);
  guint keyval = 0;
  GdkModifierType mods{};
  if (!accel.empty()) gtk_accelerator_parse(accel.c_str(), &keyval, &mods);
  if (keyval == 0) return fail(fmt::format("Unknown shortcut {}", sc));
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return fail("global shortcuts need an X11 display");
  Display* x = GDK_DISPLAY_XDISPLAY(d);
  // A letter is grabbed by its key, whatever case the shortcut names.
  KeyCode code = XKeysymToKeycode(x, gdk_keyval_to_lower(keyval));
  if (code == 0) return fail(fmt::format("Unknown shortcut {}", sc));
  if (!root_) {
    root_ = gdk_get_default_root_window();
    gdk_window_add_filter(root_, &Shortcuts::filter, this);
  }
  Binding b;
  b.shortcut = sc;
  b.keycode = code;
  b.mods = x_mods(mods);
  Window root = GDK_WINDOW_XID(root_);
  gdk_x11_display_error_trap_push(d);
  for (unsigned v : kLockVariants) XGrabKey(x, code, b.mods | v, root, False, GrabModeAsync, GrabModeAsync);
  XSync(x, False);
  if (gdk_x11_display_error_trap_pop(d) != 0) {
    gdk_x11_display_error_trap_push(d);
    for (unsigned v : kLockVariants) XUngrabKey(x, code, b.mods | v, root);
    gdk_x11_display_error_trap_pop_ignored(d);
    return fail(fmt::format("Failed to register the shortcut {}: another program holds it", sc));
  }
  return b;
}

void Shortcuts::drop(const std::string& sc) {
  auto it = bindings_.find(sc);
  if (it == bindings_.end()) return;
  GdkDisplay* d = gdk_display_get_default();
  if (d && GDK_IS_X11_DISPLAY(d) && root_) {
    Display* x = GDK_DISPLAY_XDISPLAY(d);
    gdk_x11_display_error_trap_push(d);
    for (unsigned v : kLockVariants) XUngrabKey(x, it->second.keycode, it->second.mods | v, GDK_WINDOW_XID(root_));
    gdk_x11_display_error_trap_pop_ignored(d);
  }
  bindings_.erase(it);
}

GdkFilterReturn Shortcuts::filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* self = static_cast<Shortcuts*>(data);
  auto* ev = static_cast<XEvent*>(xevent);
  if (ev->type != KeyPress) return GDK_FILTER_CONTINUE;
  unsigned state = ev->xkey.state & ~(LockMask | Mod2Mask) & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
  for (const auto& [name, b] : self->bindings_) {
    if (static_cast<int>(ev->xkey.keycode) != b.keycode || state != b.mods) continue;
    json::Object o;
    o["shortcut"] = json::Value(b.shortcut);
    o["state"] = json::Value("Pressed");
    deliver_callback(*self->app_, b.webview, b.handler, json::Value(std::move(o)));
    return GDK_FILTER_REMOVE;
  }
  return GDK_FILTER_CONTINUE;
}

namespace handlers {

void shortcut_register(PluginCall& c) { static_cast<Shortcuts&>(*c.plugin).register_named(c.call); }
void shortcut_unregister(PluginCall& c) { static_cast<Shortcuts&>(*c.plugin).unregister_named(c.call); }
void shortcut_unregister_all(PluginCall& c) { static_cast<Shortcuts&>(*c.plugin).unregister_all(c.call); }
void shortcut_is_registered(PluginCall& c) { static_cast<Shortcuts&>(*c.plugin).is_registered(c.call); }

}  // namespace handlers

std::unique_ptr<Plugin> global_shortcut_plugin() { return std::make_unique<Shortcuts>(); }

}  // namespace quorvan::platform::shell
