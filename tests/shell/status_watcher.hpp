#pragma once
// A small stand-in for a desktop's tray host on a private session bus: it owns
// org.kde.StatusNotifierWatcher, records the items that register, and reads an item's menu the way a
// panel does (com.canonical.dbusmenu).
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvan::testing {

struct TrayMenuItem {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool visible = true;
};

class StatusWatcher {
 public:
  // False when the bus cannot be reached or the name is taken.
  bool start(const std::string& bus_address) {
    address_ = bus_address;
    thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> g(lock_);
    return ready_.wait_for(g, std::chrono::seconds(20), [&] { return started_; }) && owned_;
  }
  ~StatusWatcher() {
    if (loop_) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
  }

  // The first item that registered: its bus name and object path.
  std::optional<std::pair<std::string, std::string>> wait_item(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(lock_);
    if (!ready_.wait_for(g, limit, [&] { return !items_.empty(); })) return std::nullopt;
    return items_.front();
  }

  // The item's menu, top level, as the panel would show it.
  std::optional<std::vector<TrayMenuItem>> menu(const std::pair<std::string, std::string>& item) {
    GDBusConnection* c = client();
    if (!c) return std::nullopt;
    GError* err = nullptr;
    GVariant* prop = g_dbus_connection_call_sync(c, item.first.c_str(), item.second.c_str(), "org.freedesktop.DBus.Properties",
                                                 "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                                 G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!prop) return fail(err);
    GVariant* inner = nullptr;
    g_variant_get(prop, "(v)", &inner);
    std::string menu_path = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(prop);
    const char* none[] = {nullptr};
    GVariant* layout = g_dbus_connection_call_sync(
        c, item.first.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!layout) return fail(err);
    std::vector<TrayMenuItem> out;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      TrayMenuItem m;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &m.id);
      props = g_variant_get_child_value(child, 1);
      const char* label = nullptr;
      if (g_variant_lookup(props, "label", "&s", &label)) m.label = label;
      gboolean b = TRUE;
      if (g_variant_lookup(props, "enabled", "b", &b)) m.enabled = b;
      b = TRUE;
      if (g_variant_lookup(props, "visible", "b", &b)) m.visible = b;
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
      out.push_back(m);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    menu_path_ = menu_path;
    return out;
  }

  // Clicks a menu item as the panel does.
  bool click(const std::pair<std::string, std::string>& item, int id) {
    GDBusConnection* c = client();
    if (!c || menu_path_.empty()) return false;
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        c, item.first.c_str(), menu_path_.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) {
      if (err) g_error_free(err);
      return false;
    }
    g_variant_unref(r);
    return true;
  }

 private:
  std::nullopt_t fail(GError* err) {
    if (err) {
      last_error = err->message;
      g_error_free(err);
    }
    return std::nullopt;
  }

  GDBusConnection* client() {
    if (client_) return client_;
    GError* err = nullptr;
    client_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!client_) fail(err);
    return client_;
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<StatusWatcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const char* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::string s = service ? service : "";
      std::pair<std::string, std::string> item = s.starts_with("/") ? std::pair{std::string(sender), s}
                                                                    : std::pair{s, std::string("/StatusNotifierItem")};
      {
        std::lock_guard<std::mutex> g(self->lock_);
        self->items_.push_back(item);
      }
      self->ready_.notify_all();
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**, gpointer) {
    if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    const char* none[] = {nullptr};
    return g_variant_new_strv(none, 0);
  }

  void run() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GError* err = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (c) {
      static const char* xml =
          "<node><interface name='org.kde.StatusNotifierWatcher'>"
          "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
          "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
          "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
          "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
          "<property name='ProtocolVersion' type='i' access='read'/>"
          "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
          "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
          "<signal name='StatusNotifierHostRegistered'/>"
          "</interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {nullptr}};
      g_dbus_connection_register_object(c, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      guint reply = 0;
      if (r) {
        g_variant_get(r, "(u)", &reply);
        g_variant_unref(r);
      }
      {
        std::lock_guard<std::mutex> g(lock_);
        owned_ = reply == 1;  // primary owner
        started_ = true;
      }
      ready_.notify_all();
      g_main_loop_run(loop_);
      g_dbus_node_info_unref(info);
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    } else {
      if (err) g_error_free(err);
      std::lock_guard<std::mutex> g(lock_);
      started_ = true;
      ready_.notify_all();
    }
    g_main_context_pop_thread_default(ctx);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx);
  }

  std::string address_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* client_ = nullptr;
  std::mutex lock_;
  std::condition_variable ready_;
  bool started_ = false, owned_ = false;
  std::vector<std::pair<std::string, std::string>> items_;
  std::string menu_path_;

 public:
  std::string last_error;
};

}  // namespace quorvan::testing
