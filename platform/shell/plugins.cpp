// The plug-ins the program registers: single instance, opener, dialog, fs, shell, global shortcuts,
// updater, process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/system/process.hpp"
#include "platform/shell/plugin_args.hpp"
#include "platform/shell/scope.hpp"
#include "platform/system/page_access.hpp"
#include "platform/shell/shell_impl.hpp"
#include "platform/shell/single_instance.hpp"
#include "platform/shell/updater.hpp"
// X11 last: its macros would break the headers above.
#include <gdk/gdkx.h>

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

// ---- single instance ----
class SingleInstance final : public Plugin {
 public:
  explicit SingleInstance(SecondInstanceFn fn) : fn_(std::move(fn)) {}
  std::string_view name() const override { return "single-instance"; }
  Result<void> init(App& app, const json::Value&) override {
    auto dir = instance_dir(app.context().config.identifier);
    if (!dir) {
      shell_log()->error("[Shell] single instance off: {}", dir.error());
      return ok();
    }
    HandOver m;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) m.cwd = cwd;
    // The command line, as the kernel has it.
    if (std::ifstream f("/proc/self/cmdline", std::ios::binary); f) {
      std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      std::size_t start = 0;
      while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        m.args.push_back(all.substr(start, end - start));
        start = end + 1;
      }
    }
    App* a = &app;
    auto r = InstanceLock::acquire(*dir, app.context().config.identifier, m, [a, fn = fn_](HandOver h) {
      a->post([a, fn, h = std::move(h)]() mutable {
        a->journal("second instance");
        if (fn) fn(*a, std::move(h.args), std::move(h.cwd));
      });
    });
    if (!r) {
      shell_log()->error("[Shell] single instance off: {}", r.error());
      return ok();
    }
    if (r->first == InstanceLock::Outcome::HandedOver) {
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(0);
    }
    if (r->first == InstanceLock::Outcome::Unreachable)
      shell_log()->error("[Shell] another instance holds the lock but does not answer; starting anyway");
    lock_ = std::move(r->second);
    if (lock_) static_cast<AppImpl&>(app).add_before_restart([this] { lock_->release(); });
    return ok();
  }
  void handle(App&, std::string_view command, Invocation& call, const std::vector<const CommandGrant*>&) override {
    answer_error(call, fmt::format("Command plugin:single-instance|{} is not available", command));
  }

 private:
  SecondInstanceFn fn_;
  std::unique_ptr<InstanceLock> lock_;
};

// Opens a path or an address with the desktop's default application.
Result<void> open_default(std::string_view target) {
  return system::spawn_detached({"xdg-open", std::string(target)});
}

// ---- opener ----
class Opener final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  void handle(App& app, std::string_view command, Invocation& call, const std::vector<const CommandGrant*>&) override {
    const auto& auth = app.context().authority;
    const ScopeSet* scope = auth ? auth->global_scope("opener") : nullptr;
    if (command == "open_url") {
      auto url = plugin_arg<std::string>(call.args, "url");
      if (!url) return answer_error(call, "open_url needs a url");
      if (!scope || !url_allowed(*url, *scope))
        return answer_error(call, fmt::format("Not allowed to open url {}", *url));
      if (auto r = open_default(*url); !r) return answer_error(call, r.error());
      return answer(call, json::Value());
    }
    if (command == "reveal_item_in_dir") {
      std::vector<std::string> paths;
      if (auto p = plugin_arg<std::string>(call.args, "path")) paths.push_back(*p);
      if (const auto* ps = call.args.find("paths"); ps && ps->is_array())
        for (const auto& x : ps->as_array())
          if (x.is_string()) paths.push_back(x.as_string());
      if (paths.empty()) return answer_error(call, "reveal_item_in_dir needs a path");
      for (const auto& p : paths) {
        auto resolved = scope_path(p);
        if (!resolved) return answer_error(call, resolved.error());
        std::error_code ec;
        if (!fs::exists(*resolved, ec)) return answer_error(call, fmt::format("Path does not exist: {}", p));
        // The file manager is asked for the folder that holds the item.
        if (auto r = open_default(resolved->parent_path().string()); !r) return answer_error(call, r.error());
      }
      return answer(call, json::Value());
    }
    answer_error(call, fmt::format("Command plugin:opener|{} is not available", command));
  }
};

// ---- dialog ----
class Dialog final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  void handle(App& app, std::string_view command, Invocation& call, const std::vector<const CommandGrant*>&) override {
    auto& impl = static_cast<AppImpl&>(app);
    WindowImpl* parent = impl.window(call.window_label);
    GtkWindow* pw = parent ? GTK_WINDOW(parent->window) : nullptr;
    if (command == "message") {
      std::string kind = plugin_arg<std::string>(call.args, "kind").value_or("info");
      GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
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
      return;
    }
    if (command == "open" || command == "save") {
      const json::Value* opts = call.args.find("options");
      static const json::Value empty{json::Object{}};
      const json::Value& o = opts && opts->is_object() ? *opts : empty;
      bool save = command == "save";
      bool directory = plugin_arg<bool>(o, "directory").value_or(false);
      bool multiple = plugin_arg<bool>(o, "multiple").value_or(false);
      GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                         : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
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
      g_signal_connect(d, "response", G_CALLBACK(+[](GtkNativeDialog* dlg, gint r, gpointer data) {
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
      return;
    }
    answer_error(call, fmt::format("Command plugin:dialog|{} is not available", command));
  }
};

// ---- fs ----
// A regular file's whole content; FIFOs, devices, sockets and folders are refused without blocking.
Result<std::string> read_regular_file(const fs::path& p) {
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return fail(fmt::format("failed to open file at path: {} with error: {}", p.string(), std::strerror(errno)));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail(fmt::format("failed to open file at path: {} with error: not a regular file", p.string()));
  }
  std::string all;
  all.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return fail(fmt::format("failed to read file at path: {} with error: {}", p.string(), std::strerror(e)));
    }
    if (n == 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return all;
}

// Writes a regular file, never through a link (the path is resolved already: a link here now was put
// there since) and never into a FIFO or a device.
Result<void> write_regular_file(const fs::path& p, std::string_view data) {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0666);
  if (fd < 0) return fail(fmt::format("failed to write file at path: {} with error: {}", p.string(), std::strerror(errno)));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail(fmt::format("failed to write file at path: {} with error: not a regular file", p.string()));
  }
  if (ftruncate(fd, 0) != 0) {
    int e = errno;
    close(fd);
    return fail(fmt::format("failed to write file at path: {} with error: {}", p.string(), std::strerror(e)));
  }
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : ENOSPC;
      close(fd);
      return fail(fmt::format("failed to write file at path: {} with error: {}", p.string(), std::strerror(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) return fail(fmt::format("failed to write file at path: {} with error: {}", p.string(), std::strerror(errno)));
  return ok();
}

class Files final : public Plugin {
 public:
  std::string_view name() const override { return "fs"; }
  void handle(App& app, std::string_view command, Invocation& call, const std::vector<const CommandGrant*>&) override {
    const auto& auth = app.context().authority;
    const ScopeSet* scope = auth ? auth->global_scope("fs") : nullptr;
    PathBases bases = current_path_bases();
    auto checked = [&](std::string_view key) -> Result<fs::path> {
      auto p = plugin_arg<std::string>(call.args, key);
      if (!p) return fail(fmt::format("missing path `{}`", key));
      auto resolved = scope_path(*p);
      if (!resolved) return fail(resolved.error());
      if (!scope || !path_allowed(*resolved, *scope, bases))
        return fail(fmt::format("forbidden path: {}, maybe it is not allowed on the scope for `allow-{}` permission in your capability file", *p, command));
      return *resolved;
    };
    auto run = [&](std::function<Result<json::Value>()> fn) {
      auto r = fn();
      if (r) answer(call, *r);
      else answer_error(call, r.error());
    };
    if (command == "exists") {
      return run([&]() -> Result<json::Value> {
        auto p = checked("path");
        if (!p) return fail(p.error());
        std::error_code ec;
        return json::Value(fs::exists(*p, ec));
      });
    }
    if (command == "mkdir") {
      return run([&]() -> Result<json::Value> {
        auto p = checked("path");
        if (!p) return fail(p.error());
        std::error_code ec;
        const json::Value* o = call.args.find("options");
        bool recursive = o && plugin_arg<bool>(*o, "recursive").value_or(false);
        if (recursive) fs::create_directories(*p, ec);
        else fs::create_directory(*p, ec);
        if (ec) return fail(fmt::format("failed to create directory at path: {} with error: {}", p->string(), ec.message()));
        return json::Value();
      });
    }
    if (command == "read_dir") {
      return run([&]() -> Result<json::Value> {
        auto p = checked("path");
        if (!p) return fail(p.error());
        std::error_code ec;
        json::Array a;
        for (fs::directory_iterator it(*p, ec), end; !ec && it != end; it.increment(ec)) {
          json::Object e;
          e["name"] = json::Value(it->path().filename().string());
          e["isDirectory"] = json::Value(it->is_directory());
          e["isFile"] = json::Value(it->is_regular_file());
          e["isSymlink"] = json::Value(it->is_symlink());
          a.emplace_back(std::move(e));
        }
        if (ec) return fail(fmt::format("failed to read directory at path: {} with error: {}", p->string(), ec.message()));
        return json::Value(std::move(a));
      });
    }
    if (command == "read_file" || command == "read_text_file" || command == "read_text_file_lines") {
      auto p = checked("path");
      if (!p) return answer_error(call, p.error());
      // On a worker thread: a large file or a slow disk never holds up the windows. The answer is
      // written as JSON text directly (a byte list of a large file as JSON values took many times its size).
      auto respond = std::move(call.respond);
      std::thread([respond = std::move(respond), path = *p, kind = std::string(command)] {
        auto text = read_regular_file(path);
        if (!text) return respond(fail(text.error()));
        if (kind == "read_text_file") return respond(json::write_compact(json::Value(std::move(*text))));
        if (kind == "read_text_file_lines") {
          json::Array lines;
          std::istringstream in(*text);
          for (std::string line; std::getline(in, line);) lines.emplace_back(line);
          return respond(json::write_compact(json::Value(std::move(lines))));
        }
        std::string out;
        out.reserve(text->size() * 4 + 2);
        out.push_back('[');
        char digits[4];
        for (std::size_t i = 0; i < text->size(); ++i) {
          if (i) out.push_back(',');
          auto [end, ec] = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned char>((*text)[i]));
          out.append(digits, end);
        }
        out.push_back(']');
        respond(std::move(out));
      }).detach();
      return;
    }
    if (command == "write") {
      return run([&]() -> Result<json::Value> {
        auto p = checked("path");
        if (!p) return fail(p.error());
        std::string data;
        if (auto text = plugin_arg<std::string>(call.args, "contents")) data = *text;
        else if (const auto* bytes = call.args.find("data"); bytes && bytes->is_array())
          for (const auto& b : bytes->as_array()) {
            if (b.type() != json::Value::Type::UInt || b.as_uint() > 255) return fail("data holds bytes 0 to 255");
            data.push_back(static_cast<char>(b.as_uint()));
          }
        else return fail("write needs data");
        if (auto w = write_regular_file(*p, data); !w) return fail(w.error());
        return json::Value();
      });
    }
    if (command == "copy_file" || command == "rename") {
      return run([&]() -> Result<json::Value> {
        auto from = checked("fromPath");
        if (!from) return fail(from.error());
        auto to = checked("toPath");
        if (!to) return fail(to.error());
        std::error_code ec;
        if (command == "rename") fs::rename(*from, *to, ec);
        else fs::copy_file(*from, *to, fs::copy_options::overwrite_existing, ec);
        if (ec) return fail(fmt::format("failed to {} {} to {}: {}", command == "rename" ? "rename" : "copy", from->string(), to->string(), ec.message()));
        return json::Value();
      });
    }
    if (command == "remove") {
      return run([&]() -> Result<json::Value> {
        auto p = checked("path");
        if (!p) return fail(p.error());
        std::error_code ec;
        const json::Value* o = call.args.find("options");
        bool recursive = o && plugin_arg<bool>(*o, "recursive").value_or(false);
        if (recursive) fs::remove_all(*p, ec);
        else fs::remove(*p, ec);
        if (ec) return fail(fmt::format("failed to remove path: {} with error: {}", p->string(), ec.message()));
        return json::Value();
      });
    }
    answer_error(call, fmt::format("Command plugin:fs|{} is not available", command));
  }
};

// ---- shell: registered, but nothing is granted to run through it ----
class ShellPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "shell"; }
  Result<void> init(App&, const json::Value& settings) override {
    open_ = settings.is_object() && plugin_arg<bool>(settings, "open").value_or(false);
    return ok();
  }
  void handle(App& app, std::string_view command, Invocation& call, const std::vector<const CommandGrant*>& grants) override {
    if (command == "execute" || command == "spawn") {
      auto program = plugin_arg<std::string>(call.args, "program").value_or("");
      // Only a program named by an allow entry of the grant's scope may run; none is granted.
      const auto& auth = app.context().authority;
      for (const CommandGrant* g : grants) {
        if (!g->scope_id || !auth) continue;
        const ScopeSet* s = auth->command_scope(*g->scope_id);
        if (!s) continue;
        for (const auto& entry : s->allow)
          if (plugin_arg<std::string>(entry, "name").value_or("") == program)
            return answer_error(call, "running programs through the shell plug-in is not supported");
      }
      return answer_error(call, fmt::format("program not allowed on the configured shell scope: {}", program));
    }
    if (command == "kill" || command == "stdin_write") return answer_error(call, "no such process");
    if (command == "open") {
      auto target = plugin_arg<std::string>(call.args, "path").value_or("");
      bool web = target.starts_with("https://") || target.starts_with("http://") || target.starts_with("mailto:") ||
                 target.starts_with("tel:");
      if (!open_ || !web) return answer_error(call, fmt::format("Scoped shell IO error: not allowed to open {}", target));
      if (auto r = open_default(target); !r) return answer_error(call, r.error());
      return answer(call, json::Value());
    }
    answer_error(call, fmt::format("Command plugin:shell|{} is not available", command));
  }

 private:
  bool open_ = false;
};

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
  void handle(App&, std::string_view command, Invocation& call, const std::vector<const CommandGrant*>&) override {
    std::vector<std::string> list;
    if (const auto* s = call.args.find("shortcuts"); s && s->is_array())
      for (const auto& x : s->as_array())
        if (x.is_string()) list.push_back(x.as_string());
    if (auto s = plugin_arg<std::string>(call.args, "shortcut")) list.push_back(*s);
    if (command == "register") {
      auto handler = plugin_arg<std::uint64_t>(call.args, "handler");
      if (!handler) return answer_error(call, "register needs a handler");
      for (const auto& sc : list) {
        if (bindings_.count(sc)) return answer_error(call, fmt::format("Shortcut {} is already registered", sc));
        auto b = grab(sc);
        if (!b) return answer_error(call, b.error());
        b->webview = call.webview_label;
        b->handler = *handler;
        bindings_[sc] = *b;
      }
      return answer(call, json::Value());
    }
    if (command == "unregister") {
      for (const auto& sc : list) drop(sc);
      return answer(call, json::Value());
    }
    if (command == "unregister_all") {
      std::vector<std::string> all;
      for (const auto& [k, v] : bindings_) all.push_back(k);
      for (const auto& k : all) drop(k);
      return answer(call, json::Value());
    }
    if (command == "is_registered") return answer(call, json::Value(!list.empty() && bindings_.count(list.front()) > 0));
    answer_error(call, fmt::format("Command plugin:global-shortcut|{} is not available", command));
  }

 private:
  Result<Binding> grab(const std::string& sc);
  void drop(const std::string& sc);
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data);
  App* app_ = nullptr;
  GdkWindow* root_ = nullptr;
  std::map<std::string, Binding> bindings_;
};

// ---- updater ----
class UpdaterPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  Result<void> init(App& app, const json::Value& settings) override {
    settings_ = updater_settings_from(settings);
    version_ = app.context().config.version;
    identifier_ = app.context().config.identifier;
    return ok();
  }
  void handle(App& app, std::string_view command, Invocation& call, const std::vector<const CommandGrant*>&) override {
    Updater updater(settings_, version_);
    if (command == "check") {
      return answer_async(app, call, [this, updater]() -> Result<json::Value> {
        auto r = updater.check();
        if (!r) return fail(r.error());
        if (!*r) return json::Value();
        std::lock_guard<std::mutex> g(lock_);
        std::uint64_t rid = ++next_;
        pending_[rid] = **r;
        json::Object o;
        o["rid"] = json::Value(rid);
        o["available"] = json::Value(true);
        o["version"] = json::Value((*r)->version);
        o["currentVersion"] = json::Value((*r)->current_version);
        o["body"] = json::Value((*r)->notes);
        o["date"] = json::Value((*r)->date);
        return json::Value(std::move(o));
      });
    }
    auto rid = plugin_arg<std::uint64_t>(call.args, "rid");
    std::optional<UpdateInfo> info;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (rid)
        if (auto it = pending_.find(*rid); it != pending_.end()) info = it->second;
    }
    if (!info) return answer_error(call, "no such update: check for it first");
    std::filesystem::path dir = update_staging_dir(identifier_);
    if (command == "download") {
      return answer_async(app, call, [this, updater, info = *info, rid = *rid]() -> Result<json::Value> {
        auto bytes = updater.download(info);
        if (!bytes) return fail(bytes.error());
        std::lock_guard<std::mutex> g(lock_);
        downloaded_[rid] = std::move(*bytes);
        return json::Value();
      });
    }
    if (command == "install" || command == "download_and_install") {
      bool fetch = command == "download_and_install";
      return answer_async(app, call, [this, updater, info = *info, rid = *rid, dir, fetch]() -> Result<json::Value> {
        std::vector<std::uint8_t> bytes;
        if (fetch) {
          auto b = updater.download(info);
          if (!b) return fail(b.error());
          bytes = std::move(*b);
        } else {
          std::lock_guard<std::mutex> g(lock_);
          auto it = downloaded_.find(rid);
          if (it == downloaded_.end()) return fail("the update has not been downloaded");
          bytes = it->second;
        }
        auto r = updater.install(info, bytes, dir);
        if (!r) return fail(r.error());
        return json::Value(r->string());
      });
    }
    answer_error(call, fmt::format("Command plugin:updater|{} is not available", command));
  }

 private:
  UpdaterSettings settings_;
  std::string version_, identifier_;
  std::mutex lock_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, UpdateInfo> pending_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> downloaded_;
};

// ---- process ----
class Process final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  void handle(App& app, std::string_view command, Invocation& call, const std::vector<const CommandGrant*>&) override {
    if (command == "exit") {
      const json::Value* c = call.args.find("code");
      int code = c && c->is_integer() ? static_cast<int>(c->type() == json::Value::Type::UInt ? c->as_uint() : c->as_int()) : 0;
      answer(call, json::Value());
      app.exit(code);
      return;
    }
    if (command == "restart") {
      answer(call, json::Value());
      app.restart();
      return;
    }
    answer_error(call, fmt::format("Command plugin:process|{} is not available", command));
  }
};

}  // namespace

// ---- the X11 part of the shortcuts ----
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

std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceFn fn) { return std::make_unique<SingleInstance>(std::move(fn)); }
std::unique_ptr<Plugin> opener_plugin() { return std::make_unique<Opener>(); }
std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<Dialog>(); }
std::unique_ptr<Plugin> fs_plugin() { return std::make_unique<Files>(); }
std::unique_ptr<Plugin> shell_plugin() { return std::make_unique<ShellPlugin>(); }
std::unique_ptr<Plugin> global_shortcut_plugin() { return std::make_unique<Shortcuts>(); }
std::unique_ptr<Plugin> updater_plugin() { return std::make_unique<UpdaterPlugin>(); }
std::unique_ptr<Plugin> process_plugin() { return std::make_unique<Process>(); }

Result<void> open_with_default_application(std::string_view target) { return open_default(target); }

}  // namespace quorvan::platform::shell
