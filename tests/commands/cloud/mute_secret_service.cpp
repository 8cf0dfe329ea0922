// A Secret Service that takes every call and never answers one: it owns org.freedesktop.secrets on
// the session bus it is given, serves the service's object, and keeps each call pending. Prints
// "ready" once it owns the name; ends on SIGTERM.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>

namespace {

const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession"><arg direction="in" type="s"/><arg direction="in" type="v"/>
      <arg direction="out" type="v"/><arg direction="out" type="o"/></method>
    <method name="SearchItems"><arg direction="in" type="a{ss}"/>
      <arg direction="out" type="ao"/><arg direction="out" type="ao"/></method>
    <method name="Unlock"><arg direction="in" type="ao"/><arg direction="out" type="ao"/><arg direction="out" type="o"/></method>
    <method name="GetSecrets"><arg direction="in" type="ao"/><arg direction="in" type="o"/>
      <arg direction="out" type="a{o(oayays)}"/></method>
    <method name="ReadAlias"><arg direction="in" type="s"/><arg direction="out" type="o"/></method>
  </interface>
</node>)";

GPtrArray* pending = nullptr;  // the calls held, never answered

void hold(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
          GDBusMethodInvocation* invocation, gpointer) {
  g_ptr_array_add(pending, g_object_ref(invocation));
}

GVariant* no_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError** error,
                      gpointer) {
  // Even its properties never come: the caller waits out its own limit.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, "never");
  return nullptr;
}

void on_bus(GDBusConnection* bus, const gchar*, gpointer) {
  static const GDBusInterfaceVTable vtable = {hold, no_property, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_dbus_connection_register_object(bus, "/org/freedesktop/secrets", node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  g_dbus_node_info_unref(node);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void on_lost(GDBusConnection*, const gchar*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }

gboolean on_term(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  pending = g_ptr_array_new_with_free_func(g_object_unref);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, on_term, loop);
  const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus,
                                     on_name, on_lost, loop, nullptr);
  g_main_loop_run(loop);
  g_bus_unown_name(owner);
  g_ptr_array_unref(pending);
  g_main_loop_unref(loop);
  return 0;
}
