// The tray: a StatusNotifier item through ayatana-appindicator; without a tray host it simply is not
// shown.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include <unistd.h>

#include <future>

#include <fmt/format.h>

#include "platform/shell/shell_impl.hpp"

namespace quorvan::platform::shell {

struct AppImpl::TrayItem final : MenuItemHandle {
  AppImpl* app;
  std::string item_id;
  GtkWidget* widget;
  mutable std::mutex lock;
  bool is_enabled;
  std::string label;

  std::string id() const override { return item_id; }
  bool enabled() const override {
    std::lock_guard<std::mutex> g(lock);
    return is_enabled;
  }
  std::string text() const override {
    std::lock_guard<std::mutex> g(lock);
    return label;
  }
  // Runs fn on the main thread and waits for it there.
  Result<void> on_main(std::function<void()> fn) {
    if (app->on_main_thread()) {
      fn();
      return ok();
    }
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    app->post([fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
    fut.wait();
    return ok();
  }
  Result<void> set_enabled(bool e) override {
    return on_main([this, e] {
      gtk_widget_set_sensitive(widget, e);
      std::lock_guard<std::mutex> g(lock);
      is_enabled = e;
    });
  }
  Result<void> set_text(std::string t) override {
    return on_main([this, t = std::move(t)] {
      gtk_menu_item_set_label(GTK_MENU_ITEM(widget), t.c_str());
      std::lock_guard<std::mutex> g(lock);
      label = t;
    });
  }
};

struct AppImpl::Tray {
  std::string id;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<std::shared_ptr<TrayItem>> items;
  std::string icon_path;
  MenuHandler handler;
};

namespace {
struct TrayActivate {
  AppImpl* app;
  std::string id;
  MenuHandler handler;
};

// The icon as a PNG file (the indicator takes a file name), in this process's private folder: never in
// a shared or predictable place another user could have planted a link in.
Result<std::string> write_icon(const Icon& icon, const PrivateFolder& folder) {
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                           static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
  GError* err = nullptr;
  gchar* png = nullptr;
  gsize size = 0;
  bool okay = gdk_pixbuf_save_to_buffer(pb, &png, &size, "png", &err, nullptr);
  g_object_unref(pb);
  if (!okay) {
    std::string m = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return fail(fmt::format("Failed to write the tray icon: {}", m));
  }
  auto path = folder.write_file("tray-icon.png", std::span(reinterpret_cast<const std::uint8_t*>(png), size));
  g_free(png);
  if (!path) return fail(fmt::format("Failed to write the tray icon: {}", path.error()));
  return path->string();
}
}  // namespace

Result<std::vector<std::shared_ptr<MenuItemHandle>>> AppImpl::build_tray(TraySpec spec) {
  if (spec.icon.rgba.size() != std::size_t(spec.icon.width) * spec.icon.height * 4 || spec.icon.rgba.empty())
    return fail("the tray needs an icon");
  auto tray = std::make_shared<Tray>();
  tray->id = spec.id;
  tray->handler = spec.on_menu_event;
  auto folder = private_folder();
  if (!folder) return fail(fmt::format("Failed to write the tray icon: {}", folder.error()));
  auto icon = write_icon(spec.icon, **folder);
  if (!icon) return fail(icon.error());
  tray->icon_path = *icon;
  tray->menu = gtk_menu_new();
  std::vector<std::shared_ptr<MenuItemHandle>> handles;
  for (const auto& it : spec.items) {
    GtkWidget* w = gtk_menu_item_new_with_label(it.text.c_str());
    gtk_widget_set_sensitive(w, it.enabled);
    auto* act = new TrayActivate{this, it.id, spec.on_menu_event};
    g_signal_connect_data(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                            auto* a = static_cast<TrayActivate*>(d);
                            a->app->journal(fmt::format("tray {} chosen", a->id));
                            if (a->handler) a->handler(*a->app, a->id);
                          }),
                          act, [](gpointer d, GClosure*) { delete static_cast<TrayActivate*>(d); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), w);
    auto item = std::make_shared<TrayItem>();
    item->app = this;
    item->item_id = it.id;
    item->widget = w;
    item->is_enabled = it.enabled;
    item->label = it.text;
    tray->items.push_back(item);
    handles.push_back(item);
  }
  gtk_widget_show_all(tray->menu);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The indicator reaches the bus asynchronously; having the session connection made first keeps it
  // from racing a tray host that is already there. No bus at all is normal: there is no tray then.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) g_object_unref(bus);
  std::string indicator_id = ctx_.config.identifier + "." + spec.id;
  tray->indicator = app_indicator_new(indicator_id.c_str(), tray->icon_path.c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray->indicator) return fail("Failed to create the tray icon");
  app_indicator_set_title(tray->indicator, "");
  app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
#pragma GCC diagnostic pop
  tray_ = tray;
  journal("tray built");
  return handles;
}

json::Value AppImpl::tray_model() const {
  if (!tray_) return json::Value();
  json::Array items;
  for (const auto& it : tray_->items) {
    json::Object o;
    o["id"] = json::Value(it->item_id);
    o["text"] = json::Value(std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(it->widget))));
    o["enabled"] = json::Value(static_cast<bool>(gtk_widget_get_sensitive(it->widget)));
    items.emplace_back(std::move(o));
  }
  json::Object t;
  t["id"] = json::Value(tray_->id);
  t["icon"] = json::Value(tray_->icon_path);
  t["items"] = json::Value(std::move(items));
  return json::Value(std::move(t));
}

void AppImpl::activate_tray_item(std::string_view id) {
  if (!tray_) return;
  for (const auto& it : tray_->items)
    if (it->item_id == id && gtk_widget_get_sensitive(it->widget)) gtk_menu_item_activate(GTK_MENU_ITEM(it->widget));
}

}  // namespace quorvan::platform::shell
