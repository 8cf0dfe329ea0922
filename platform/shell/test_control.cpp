// The test control channel: when QUORVAN_TEST_CONTROL names a socket path, the program listens there
// for one-line JSON requests from a test (its windows and tray as the shell sees them, running a
// script in a page, a snapshot of a page, emitting an event, choosing a tray or menu item). Off unless
// the variable is set.
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "platform/shell/shell_impl.hpp"
#include "platform/system/fd_io.hpp"
// X11 last: its macros (Bool, None, Status) would break the headers above.
#include <gdk/gdkx.h>

namespace quorvan::platform::shell {

class TestControl {
 public:
  struct Client {
    AppImpl* app;
    int fd;
    std::string buffer;
  };

  static void reply(int fd, const json::Value& v) {
    (void)system::send_all(fd, json::write_compact(v) + "\n");
  }
  static json::Value error(std::string text) {
    json::Object o;
    o["error"] = json::Value(std::move(text));
    return json::Value(std::move(o));
  }
  static json::Value okv(json::Value v = json::Value()) {
    json::Object o;
    o["ok"] = json::Value(true);
    o["value"] = std::move(v);
    return json::Value(std::move(o));
  }

  static json::Value state(AppImpl& app) {
    json::Array wins;
    for (WindowImpl* w : app.windows()) {
      GtkWindow* gw = GTK_WINDOW(w->window);
      json::Object o;
      int x = 0, y = 0, width = 0, height = 0;
      gtk_window_get_position(gw, &x, &y);
      gtk_window_get_size(gw, &width, &height);
      o["label"] = json::Value(w->label);
      o["title"] = json::Value(std::string(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : ""));
      o["role"] = json::Value(std::string(gtk_window_get_role(gw) ? gtk_window_get_role(gw) : ""));
      o["visible"] = json::Value(static_cast<bool>(gtk_widget_get_visible(w->window)));
      o["active"] = json::Value(static_cast<bool>(gtk_window_is_active(gw)));
      o["x"] = json::Value(x);
      o["y"] = json::Value(y);
      o["width"] = json::Value(width);
      o["height"] = json::Value(height);
      // Resizable by the user: not held to one size by equal minimum and maximum hints.
      o["resizable"] = json::Value(w->spec.resizable);
      o["decorated"] = json::Value(static_cast<bool>(gtk_window_get_decorated(gw)));
      o["keepAbove"] = json::Value(w->keep_above);
      o["skipTaskbar"] = json::Value(static_cast<bool>(gtk_window_get_skip_taskbar_hint(gw)));
      o["acceptFocus"] = json::Value(static_cast<bool>(gtk_window_get_accept_focus(gw)));
      o["focusOnMap"] = json::Value(static_cast<bool>(gtk_window_get_focus_on_map(gw)));
      o["deletable"] = json::Value(static_cast<bool>(gtk_window_get_deletable(gw)));
      GdkVisual* vis = gtk_widget_get_visual(w->window);
      o["rgbaVisual"] = json::Value(vis && gdk_visual_get_depth(vis) == 32);
      o["editorChrome"] = json::Value(w->titlebar != nullptr);
      o["menuBar"] = json::Value(w->menubar != nullptr);
      o["menuBarShown"] = json::Value(w->menubar != nullptr && gtk_widget_get_mapped(w->menubar));
      // Where the page starts inside the window (below the editor's title bar when it has one).
      int vx = 0, vy = 0;
      gtk_widget_translate_coordinates(GTK_WIDGET(w->view), w->window, 0, 0, &vx, &vy);
      o["viewX"] = json::Value(vx);
      o["viewY"] = json::Value(vy);
      // The editor look's title bar and the menu bar's menus in it, in the window's coordinates.
      auto place = [&](GtkWidget* widget) {
        int px = 0, py = 0;
        gtk_widget_translate_coordinates(widget, w->window, 0, 0, &px, &py);
        json::Object r;
        r["x"] = json::Value(px);
        r["y"] = json::Value(py);
        r["width"] = json::Value(gtk_widget_get_allocated_width(widget));
        r["height"] = json::Value(gtk_widget_get_allocated_height(widget));
        return r;
      };
      if (w->titlebar) o["titleBar"] = json::Value(place(w->titlebar));
      if (w->menubar && gtk_widget_get_mapped(w->menubar)) {
        json::Array menus;
        GList* items = gtk_container_get_children(GTK_CONTAINER(w->menubar));
        for (GList* i = items; i; i = i->next) {
          json::Object m = place(GTK_WIDGET(i->data));
          const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
          m["label"] = json::Value(std::string(text ? text : ""));
          menus.emplace_back(std::move(m));
        }
        g_list_free(items);
        o["menus"] = json::Value(std::move(menus));
      }
      o["loaded"] = json::Value(w->loaded);
      const char* uri = webkit_web_view_get_uri(w->view);
      o["uri"] = json::Value(std::string(uri ? uri : ""));
      if (GdkWindow* gdkw = gtk_widget_get_window(w->window); gdkw && GDK_IS_X11_WINDOW(gdkw))
        o["xid"] = json::Value(static_cast<std::uint64_t>(GDK_WINDOW_XID(gdkw)));
      wins.emplace_back(std::move(o));
    }
    json::Array journal;
    for (auto& l : app.journal_lines()) journal.emplace_back(std::move(l));
    json::Object s;
    s["ready"] = json::Value(app.is_ready());
    s["pid"] = json::Value(static_cast<std::uint64_t>(getpid()));
    s["windows"] = json::Value(std::move(wins));
    s["journal"] = json::Value(std::move(journal));
    s["tray"] = app.tray_model();
    return json::Value(std::move(s));
  }

  // A reply that comes later owns a duplicate of the connection, which may be gone by then.
  struct Async {
    AppImpl* app;
    int fd;
    std::string path;
    Async(AppImpl* a, int f, std::string p) : app(a), fd(dup(f)), path(std::move(p)) {}
    ~Async() {
      if (fd >= 0) close(fd);
    }
  };

  static void handle(Client& c, const std::string& line) {
    AppImpl& app = *c.app;
    auto req = json::parse(line);
    if (!req || !req->is_object()) return reply(c.fd, error("bad request"));
    auto get = [&](std::string_view k) -> std::string {
      const json::Value* v = req->find(k);
      return v && v->is_string() ? v->as_string() : std::string();
    };
    std::string op = get("op");
    if (op == "state") return reply(c.fd, okv(state(app)));
    if (op == "emit") {
      const json::Value* p = req->find("payload");
      std::string label = get("label");
      if (label.empty()) app.emit(get("event"), p ? *p : json::Value());
      else app.emit_to(label, get("event"), p ? *p : json::Value());
      return reply(c.fd, okv());
    }
    if (op == "tray-activate") {
      app.activate_tray_item(get("id"));
      return reply(c.fd, okv());
    }
    if (op == "menu-activate") {
      app.activate_menu_item(get("id"));
      return reply(c.fd, okv());
    }
    WindowImpl* w = app.window(get("label"));
    if (!w) return reply(c.fd, error("no such window"));
    if (op == "show") {
      (void)app.show_window(w->label);
      return reply(c.fd, okv());
    }
    if (op == "hide") {
      (void)app.hide_window(w->label);
      return reply(c.fd, okv());
    }
    if (op == "destroy") {
      // A window gone for good (closing the main window only hides it).
      gtk_widget_destroy(w->window);
      return reply(c.fd, okv());
    }
    if (op == "eval") {
      std::string js = get("js");
      auto* a = new Async(&app, c.fd, {});
      webkit_web_view_call_async_javascript_function(
          w->view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr, nullptr,
          +[](GObject* src, GAsyncResult* res, gpointer data) {
            auto* a = static_cast<Async*>(data);
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (!v) {
              reply(a->fd, error(err ? err->message : "script failed"));
              if (err) g_error_free(err);
            } else {
              char* text = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
              auto parsed = json::parse(text ? text : "null");
              g_free(text);
              reply(a->fd, okv(parsed ? *parsed : json::Value()));
              g_object_unref(v);
            }
            delete a;
          },
          a);
      return;
    }
    if (op == "snapshot") {
      auto* a = new Async(&app, c.fd, get("path"));
      webkit_web_view_get_snapshot(
          w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
          +[](GObject* src, GAsyncResult* res, gpointer data) {
            auto* a = static_cast<Async*>(data);
            GError* err = nullptr;
            cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (!s) {
              reply(a->fd, error(err ? err->message : "snapshot failed"));
              if (err) g_error_free(err);
            } else {
              cairo_status_t st = cairo_surface_write_to_png(s, a->path.c_str());
              cairo_surface_destroy(s);
              reply(a->fd, st == CAIRO_STATUS_SUCCESS ? okv(json::Value(a->path)) : error("could not write the snapshot"));
            }
            delete a;
          },
          a);
      return;
    }
    reply(c.fd, error("unknown op"));
  }

  static gboolean on_client(gint fd, GIOCondition cond, gpointer data) {
    auto* c = static_cast<Client*>(data);
    char buf[65536];
    ssize_t n = (cond & G_IO_IN) ? recv(fd, buf, sizeof buf, 0) : 0;
    if (n <= 0) {
      close(fd);
      delete c;
      return G_SOURCE_REMOVE;
    }
    c->buffer.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = c->buffer.find('\n')) != std::string::npos) {
      std::string line = c->buffer.substr(0, nl);
      c->buffer.erase(0, nl + 1);
      handle(*c, line);
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_accept(gint fd, GIOCondition, gpointer data) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      ucred cred{};
      socklen_t len = sizeof cred;
      if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
        close(c);
        return G_SOURCE_CONTINUE;
      }
      g_unix_fd_add(c, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_client,
                    new Client{static_cast<AppImpl*>(data), c, {}});
    }
    return G_SOURCE_CONTINUE;
  }
};

void start_test_control(AppImpl& app) {
  const char* path = std::getenv("QUORVAN_TEST_CONTROL");
  if (!path || !*path) return;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof(a.sun_path) - 1);
  unlink(path);
  mode_t old = umask(077);
  int b = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  umask(old);
  if (b != 0 || listen(fd, 4) != 0) {
    shell_log()->error("[Shell] test control unavailable at {}: {}", path, std::strerror(errno));
    close(fd);
    return;
  }
  g_unix_fd_add(fd, G_IO_IN, TestControl::on_accept, &app);
}

}  // namespace quorvan::platform::shell
