// The dialog plug-in: messages and questions, and the file chooser (whose picks the pages may then
// reach).
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "platform/shell/plugin_args.hpp"
#include "platform/shell/plugin_handlers.hpp"
#include "platform/shell/shell_impl.hpp"
#include "platform/system/page_access.hpp"

namespace quorvan::platform::shell {

namespace fs = std::filesystem;

namespace {

// The name pattern of a chooser filter for one extension: "*" admits every file, and letters match in
// either case (a camera's "CLIP.MP4" is a recording as much as "clip.mp4").
std::string extension_pattern(const std::string& ext) {
  if (ext.empty() || ext == "*") return "*";
  std::string out = "*.";
  for (char ch : ext) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalpha(c)) {
      out += '[';
      out += static_cast<char>(std::tolower(c));
      out += static_cast<char>(std::toupper(c));
      out += ']';
    } else if (ch == '*' || ch == '?' || ch == '[') {
      // Taken as the character itself, not as a pattern.
      out += '[';
      out += ch;
      out += ']';
    } else {
      out += ch;
    }
  }
  return out;
}

// ---- dialog ----
class Dialog final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
};

// The window a dialog of the call belongs to: the calling one, when it is still there.
GtkWindow* parent_of(PluginCall& c) {
  WindowImpl* parent = static_cast<AppImpl&>(c.app).window(c.call.window_label);
  return parent ? GTK_WINDOW(parent->window) : nullptr;
}

}  // namespace

namespace handlers {

// A message, or a question answered true (OK, Yes) or false.
void dialog_message(PluginCall& c) {
  auto& call = c.call;
  GtkWindow* pw = parent_of(c);
  std::string kind = plugin_arg<std::string>(call.args, "kind").value_or("info");
  GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                        : kind == "warning" ? GTK_MESSAGE_WARNING
                                            : GTK_MESSAGE_INFO;
  std::string buttons = plugin_arg<std::string>(call.args, "buttons").value_or("Ok");
  GtkWidget* d = gtk_message_dialog_new(pw, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                        plugin_arg<std::string>(call.args, "message").value_or("").c_str());
  if (auto t = plugin_arg<std::string>(call.args, "title")) gtk_window_set_title(GTK_WINDOW(d), t->c_str());
  if (buttons == "OkCancel" || buttons == "YesNo") {
    gtk_dialog_add_button(GTK_DIALOG(d), buttons == "YesNo" ? "No" : "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(d), buttons == "YesNo" ? "Yes" : "OK", GTK_RESPONSE_OK);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(d), "OK", GTK_RESPONSE_OK);
  }
  auto* respond = new std::function<void(Result<std::string>)>(std::move(call.respond));
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint r, gpointer data) {
                     auto* fn = static_cast<std::function<void(Result<std::string>)>*>(data);
                     (*fn)(std::string(r == GTK_RESPONSE_OK ? "true" : "false"));
                     delete fn;
                     gtk_widget_destroy(GTK_WIDGET(dlg));
                   }),
                   respond);
  gtk_widget_show(d);
}

}  // namespace handlers

namespace {

// The file chooser, to open (a file, files or a folder) or to save.
void pick(PluginCall& c, bool save) {
  auto& call = c.call;
  GtkWindow* pw = parent_of(c);
  const json::Value* opts = call.args.find("options");
  static const json::Value empty{json::Object{}};
  const json::Value& o = opts && opts->is_object() ? *opts : empty;
  bool directory = plugin_arg<bool>(o, "directory").value_or(false);
  bool multiple = plugin_arg<bool>(o, "multiple").value_or(false);
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = plugin_arg<std::string>(o, "title").value_or(save ? "Save" : "Open");
  GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), pw, action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_select_multiple(fc, multiple && !save);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (auto dp = plugin_arg<std::string>(o, "defaultPath")) {
    std::error_code ec;
    if (fs::is_directory(*dp, ec)) gtk_file_chooser_set_current_folder(fc, dp->c_str());
    else if (save) {
      fs::path p(*dp);
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(fc, dp->c_str());
    }
  }
  if (const auto* filters = o.find("filters"); filters && filters->is_array()) {
    for (const auto& f : filters->as_array()) {
      GtkFileFilter* ff = gtk_file_filter_new();
      gtk_file_filter_set_name(ff, plugin_arg<std::string>(f, "name").value_or("Files").c_str());
      if (const auto* ex = f.find("extensions"); ex && ex->is_array())
        for (const auto& e : ex->as_array())
          if (e.is_string()) gtk_file_filter_add_pattern(ff, extension_pattern(e.as_string()).c_str());
      gtk_file_chooser_add_filter(fc, ff);
    }
  }
  struct Pending {
    std::function<void(Result<std::string>)> respond;
    bool multiple;
    bool folder;
  };
  auto* pending = new Pending{std::move(call.respond), multiple && !save, directory && !save};
  g_signal_connect(d, "response",
                   G_CALLBACK(
                       +[](GtkNativeDialog* dlg, gint r, gpointer data) {
                         auto* p = static_cast<Pending*>(data);
                         json::Value out;
                         if (r == GTK_RESPONSE_ACCEPT) {
                           GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
                           json::Array a;
                           for (GSList* it = files; it; it = it->next) {
                             // What the user picked the pages may reach from now on (a folder with
                             // what is in it).
                             system::page_access().grant_picked(static_cast<char*>(it->data), p->folder);
                             a.emplace_back(std::string(static_cast<char*>(it->data)));
                             g_free(it->data);
                           }
                           g_slist_free(files);
                           if (p->multiple) out = json::Value(std::move(a));
                           else if (!a.empty()) out = a.front();
                         }
                         p->respond(json::write_compact(out));
                         delete p;
                         g_object_unref(dlg);
                       }),
                   pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

}  // namespace

namespace handlers {

void dialog_open(PluginCall& c) { pick(c, false); }
void dialog_save(PluginCall& c) { pick(c, true); }

}  // namespace handlers

std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<Dialog>(); }

}  // namespace quorvan::platform::shell
