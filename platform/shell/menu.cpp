// The menu bar of the main window: its items also answer their keyboard shortcuts, and the standard
// items do what the desktop's edit and window commands do.
#include <fmt/format.h>

#include "platform/shell/shell_impl.hpp"

namespace quorvan::platform::shell {

std::string gtk_accelerator(std::string_view accel) {
  std::string out;
  std::string key;
  std::size_t start = 0;
  while (start <= accel.size()) {
    auto plus = accel.find('+', start);
    // A trailing "+" key ("Ctrl++") is the plus key itself.
    std::string_view part = accel.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (plus == std::string_view::npos) {
      key = std::string(part);
      break;
    }
    if (part.empty()) {
      key = "plus";
      break;
    }
    std::string p(part);
    for (auto& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (p == "cmdorctrl" || p == "commandorcontrol" || p == "ctrl" || p == "control" || p == "cmd" || p == "command")
      out += "<Control>";
    else if (p == "shift") out += "<Shift>";
    else if (p == "alt" || p == "option") out += "<Alt>";
    else if (p == "super" || p == "meta") out += "<Super>";
    else return {};
    start = plus + 1;
  }
  if (key.empty()) return {};
  if (key.size() == 1) key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  else if (key == "Esc") key = "Escape";
  else if (key == "Space") key = "space";
  else if (key == "Plus") key = "plus";
  return out + key;
}

namespace {

struct ItemData {
  AppImpl* app;
  MenuHandler handler;
  MenuItemSpec spec;
};

WindowImpl* focused_window(AppImpl& app) {
  for (WindowImpl* w : app.windows())
    if (gtk_window_is_active(GTK_WINDOW(w->window))) return w;
  return app.window("main");
}

void run_standard(AppImpl& app, const MenuItemSpec& spec) {
  WindowImpl* w = focused_window(app);
  auto edit = [&](const char* command) {
    if (w) webkit_web_view_execute_editing_command(w->view, command);
  };
  switch (spec.standard) {
    case StandardItem::About: {
      GtkWidget* d = gtk_about_dialog_new();
      gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(d), spec.about.name.c_str());
      gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(d), spec.about.version.c_str());
      if (w) gtk_window_set_transient_for(GTK_WINDOW(d), GTK_WINDOW(w->window));
      g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(d);
      break;
    }
    case StandardItem::Hide:
      for (WindowImpl* x : app.windows()) gtk_widget_hide(x->window);
      break;
    case StandardItem::ShowAll:
      if (app.has_window("main")) (void)app.show_window("main");
      break;
    case StandardItem::Quit: app.exit(0); break;
    case StandardItem::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case StandardItem::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case StandardItem::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case StandardItem::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case StandardItem::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case StandardItem::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case StandardItem::Minimize:
      if (w) gtk_window_iconify(GTK_WINDOW(w->window));
      break;
    case StandardItem::Maximize:
      if (w) {
        if (gtk_window_is_maximized(GTK_WINDOW(w->window))) gtk_window_unmaximize(GTK_WINDOW(w->window));
        else gtk_window_maximize(GTK_WINDOW(w->window));
      }
      break;
    case StandardItem::CloseWindow:
      if (w) gtk_window_close(GTK_WINDOW(w->window));
      break;
    default: break;
  }
}

void activate_item(ItemData& d) {
  if (d.spec.standard != StandardItem::None) run_standard(*d.app, d.spec);
  else if (d.handler) d.handler(*d.app, d.spec.id);
}

struct StandardText {
  StandardItem item;
  const char* text;
  const char* accel;  // shown, and bound when `bind`
  bool bind;
};
constexpr StandardText kStandard[] = {
    {StandardItem::About, "About", "", false},
    {StandardItem::Hide, "Hide", "<Control>h", true},
    {StandardItem::ShowAll, "Show All", "", false},
    {StandardItem::Quit, "Quit", "<Control>q", true},
    // The editing items show their keys; the web view itself answers them.
    {StandardItem::Undo, "Undo", "<Control>z", false},
    {StandardItem::Redo, "Redo", "<Control><Shift>z", false},
    {StandardItem::Cut, "Cut", "<Control>x", false},
    {StandardItem::Copy, "Copy", "<Control>c", false},
    {StandardItem::Paste, "Paste", "<Control>v", false},
    {StandardItem::SelectAll, "Select All", "<Control>a", false},
    {StandardItem::Minimize, "Minimize", "<Control>m", true},
    {StandardItem::Maximize, "Zoom", "", false},
    {StandardItem::CloseWindow, "Close Window", "<Control>w", true},
};

GtkWidget* make_item(AppImpl& app, const MenuItemSpec& spec, GtkAccelGroup* accel, const MenuHandler& handler) {
  if (spec.standard == StandardItem::Separator) return gtk_separator_menu_item_new();
  std::string text = spec.text;
  std::string accel_text = spec.accelerator.empty() ? std::string() : gtk_accelerator(spec.accelerator);
  bool bind = !accel_text.empty();
  for (const auto& s : kStandard) {
    if (s.item != spec.standard) continue;
    if (text.empty()) text = s.text;
    accel_text = s.accel;
    bind = s.bind;
  }
  GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
  gtk_widget_set_sensitive(item, spec.enabled);
  auto* data = new ItemData{&app, handler, spec};
  g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) { activate_item(*static_cast<ItemData*>(d)); }),
                        data, [](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); }, GConnectFlags(0));
  if (!accel_text.empty()) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accel_text.c_str(), &key, &mods);
    if (key != 0) {
      GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
      if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
      // Bound on the accelerator group itself, so that the keys work while the menu bar is hidden.
      if (bind && accel) {
        auto* d2 = new ItemData{&app, handler, spec};
        GClosure* c = g_cclosure_new(
            G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer d) -> gboolean {
              activate_item(*static_cast<ItemData*>(d));
              return TRUE;
            }),
            d2, [](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); });
        gtk_accel_group_connect(accel, key, mods, GTK_ACCEL_VISIBLE, c);
      }
    }
  }
  return item;
}

}  // namespace

GtkWidget* build_menu_bar(AppImpl& app, const std::vector<SubmenuSpec>& menus, GtkAccelGroup* accel,
                          const MenuHandler& handler) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : menus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    for (const auto& it : sub.items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), make_item(app, it, accel, handler));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

Result<void> AppImpl::set_menu_bar(std::vector<SubmenuSpec> menus, MenuHandler handler) {
  if (menus.empty()) return fail("a menu bar needs at least one menu");
  for (const auto& m : menus)
    if (m.title.empty()) return fail("a submenu needs a title");
  if (!accel_) accel_ = gtk_accel_group_new();
  menu_specs_ = menus;
  menu_handler_ = handler;
  WindowImpl* main = window("main");
  if (!main) return ok();  // kept: the accelerators need a window to live in
  attach_menu_bar(*main);
  return ok();
}

void AppImpl::attach_menu_bar(WindowImpl& main) {
  // The menu it replaces is dropped.
  if (main.menubar) gtk_widget_destroy(main.menubar);
  main.menubar = build_menu_bar(*this, menu_specs_, accel_, menu_handler_);
  if (main.titlebar) {
    gtk_header_bar_pack_start(GTK_HEADER_BAR(main.titlebar), main.menubar);
    gtk_widget_show_all(main.menubar);
  } else {
    // While the window draws its own frame (the recording bar) the menu bar stays out of sight; its
    // keys still work.
    gtk_box_pack_start(GTK_BOX(main.box), main.menubar, FALSE, FALSE, 0);
    gtk_widget_set_no_show_all(main.menubar, TRUE);
    gtk_widget_hide(main.menubar);
  }
  gtk_window_add_accel_group(GTK_WINDOW(main.window), accel_);
}

void AppImpl::activate_menu_item(std::string_view id) {
  for (const auto& sub : menu_specs_)
    for (const auto& it : sub.items)
      if (it.id == id && it.standard == StandardItem::None && !id.empty()) {
        ItemData d{this, menu_handler_, it};
        activate_item(d);
        return;
      }
}

}  // namespace quorvan::platform::shell
