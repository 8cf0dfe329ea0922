// The fs plug-in: files and folders inside the scopes the access table grants and, within them, only
// what the pages may reach (platform/system/page_access).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "platform/shell/plugin_args.hpp"
#include "platform/shell/plugin_handlers.hpp"
#include "platform/shell/scope.hpp"
#include "platform/shell/shell_impl.hpp"
#include "platform/system/fd_io.hpp"
#include "platform/system/page_access.hpp"

namespace quorvan::platform::shell {

namespace fs = std::filesystem;

namespace {

// A path argument of a call, resolved (every link followed): it must lie in the plug-in's scope of the
// access table, the outer bound, and in what the pages may reach (the program's places and what the
// user picked); both must allow.
Result<fs::path> plugin_path(const json::Value& args, std::string_view key, std::string_view command,
                             const ScopeSet* scope, const PathBases& bases) {
  auto given = plugin_arg<std::string>(args, key);
  if (!given) return fail(fmt::format("missing path `{}`", key));
  auto resolved = scope_path(*given);
  if (!resolved) return fail(resolved.error());
  if (!scope || !path_allowed(*resolved, *scope, bases))
    return fail(fmt::format(
        "forbidden path: {}, maybe it is not allowed on the scope for `allow-{}` permission in your capability file",
        *given, command));
  if (auto reach = system::page_access().check(*given); !reach) return fail(reach.error());
  return *resolved;
}

// A file opened for a page: never through a link (the path is resolved already: a link here now was
// put there since), never blocking on a FIFO or a device, only a regular file, and one with a single
// name. Writing opens without truncating, so that a refused file is left as it was.
Result<int> open_page_file(const fs::path& p, bool write, std::string_view verb) {
  const int flags = write ? O_WRONLY | O_CREAT : O_RDONLY;
  int fd = open(p.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0666);
  if (fd < 0)
    return fail(fmt::format("failed to {} file at path: {} with error: {}", verb, p.string(), std::strerror(errno)));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail(fmt::format("failed to {} file at path: {} with error: not a regular file", verb, p.string()));
  }
  if (auto one = system::single_link(st, p.string()); !one) {
    close(fd);
    return fail(one.error());
  }
  return fd;
}

// A regular file's whole content; FIFOs, devices, sockets, folders and hard-linked files are refused
// without blocking.
Result<std::string> read_regular_file(const fs::path& p) {
  auto fd = open_page_file(p, false, "open");
  if (!fd) return fail(fd.error());
  std::string all;
  const int e = system::read_all(*fd, all);
  close(*fd);
  if (e != 0) return fail(fmt::format("failed to read file at path: {} with error: {}", p.string(), std::strerror(e)));
  return all;
}

// Replaces a regular file's content, or makes the file.
Result<void> write_regular_file(const fs::path& p, std::string_view data) {
  auto fd = open_page_file(p, true, "write");
  if (!fd) return fail(fd.error());
  auto failed = [&](int e) {
    close(*fd);
    return fail(fmt::format("failed to write file at path: {} with error: {}", p.string(), std::strerror(e)));
  };
  if (ftruncate(*fd, 0) != 0) return failed(errno);
  if (!system::write_all(*fd, data)) return failed(errno ? errno : ENOSPC);
  if (close(*fd) != 0)
    return fail(fmt::format("failed to write file at path: {} with error: {}", p.string(), std::strerror(errno)));
  return ok();
}

// Copies one regular file over (or to) another, both opened as above, in pieces.
Result<void> copy_regular_file(const fs::path& from, const fs::path& to) {
  auto in = open_page_file(from, false, "open");
  if (!in) return fail(in.error());
  auto out = open_page_file(to, true, "write");
  if (!out) {
    close(*in);
    return fail(out.error());
  }
  struct stat a {};
  struct stat b {};
  std::string why;
  if (fstat(*in, &a) == 0 && fstat(*out, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
    why = "it is the same file";
  else if (ftruncate(*out, 0) != 0) why = std::strerror(errno);
  std::string piece;
  for (off_t at = 0; why.empty();) {
    piece.resize(1 << 20);
    const ssize_t n = pread(*in, piece.data(), piece.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = std::strerror(errno);
    if (n <= 0) break;
    piece.resize(static_cast<std::size_t>(n));
    if (!system::write_all(*out, piece)) why = std::strerror(errno ? errno : ENOSPC);
    at += n;
  }
  close(*in);
  if (close(*out) != 0 && why.empty()) why = std::strerror(errno);
  if (!why.empty()) return fail(fmt::format("failed to copy {} to {}: {}", from.string(), to.string(), why));
  return ok();
}

class Files final : public Plugin {
 public:
  std::string_view name() const override { return "fs"; }
};

// A call of the fs plug-in: its path arguments checked against the plug-in's scope and what the pages
// may reach as they stand when the call came.
struct FsCall {
  PluginCall& c;
  const ScopeSet* scope;
  PathBases bases = current_path_bases();

  explicit FsCall(PluginCall& call)
      : c(call), scope(call.app.context().authority ? call.app.context().authority->global_scope("fs") : nullptr) {}
  Result<fs::path> path(std::string_view key) const { return plugin_path(c.call.args, key, c.command, scope, bases); }
  // Answers what `fn` gives.
  void run(const std::function<Result<json::Value>()>& fn) const {
    auto r = fn();
    if (r) answer(c.call, *r);
    else answer_error(c.call, r.error());
  }
};

// The `recursive` member of the call's options.
bool recursive_option(const json::Value& args) {
  const json::Value* o = args.find("options");
  return o && plugin_arg<bool>(*o, "recursive").value_or(false);
}

}  // namespace

namespace handlers {

void fs_exists(PluginCall& c) {
  const FsCall f(c);
  f.run([&]() -> Result<json::Value> {
    auto p = f.path("path");
    if (!p) return fail(p.error());
    std::error_code ec;
    return json::Value(fs::exists(*p, ec));
  });
}

void fs_mkdir(PluginCall& c) {
  const FsCall f(c);
  f.run([&]() -> Result<json::Value> {
    auto p = f.path("path");
    if (!p) return fail(p.error());
    std::error_code ec;
    if (recursive_option(c.call.args)) fs::create_directories(*p, ec);
    else fs::create_directory(*p, ec);
    if (ec)
      return fail(fmt::format("failed to create directory at path: {} with error: {}", p->string(), ec.message()));
    return json::Value();
  });
}

void fs_read_dir(PluginCall& c) {
  const FsCall f(c);
  f.run([&]() -> Result<json::Value> {
    auto p = f.path("path");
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

}  // namespace handlers

namespace {

// What a read answers: the bytes as a list of numbers, the text, or its lines.
enum class ReadAs { Bytes, Text, Lines };

void read_in_background(PluginCall& c, ReadAs form) {
  auto& call = c.call;
  auto p = FsCall(c).path("path");
  if (!p) return answer_error(call, p.error());
  // On a worker thread: a large file or a slow disk never holds up the windows. The answer is
  // written as JSON text directly (a byte list of a large file as JSON values took many times its size).
  // On a thread of the page calls, which the end of the loop joins.
  auto shared = std::make_shared<std::function<void(Result<std::string>)>>(std::move(call.respond));
  const auto respond = [shared](Result<std::string> r) { (*shared)(std::move(r)); };
  auto& threads = static_cast<AppImpl&>(c.app).call_threads();
  const bool started = threads.start([respond, path = *p, form](std::stop_token) {
    auto text = read_regular_file(path);
    if (!text) return respond(fail(text.error()));
    if (form == ReadAs::Text) return respond(json::write_compact(json::Value(std::move(*text))));
    if (form == ReadAs::Lines) {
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
  });
  if (!started) respond(fail(std::string(kEndingText)));
}

// Copies or renames `fromPath` to `toPath`.
void copy_or_rename(PluginCall& c, bool copy) {
  const FsCall f(c);
  f.run([&]() -> Result<json::Value> {
    auto from = f.path("fromPath");
    if (!from) return fail(from.error());
    auto to = f.path("toPath");
    if (!to) return fail(to.error());
    if (copy) {
      if (auto copied = copy_regular_file(*from, *to); !copied) return fail(copied.error());
      return json::Value();
    }
    std::error_code ec;
    fs::rename(*from, *to, ec);
    if (ec) return fail(fmt::format("failed to rename {} to {}: {}", from->string(), to->string(), ec.message()));
    return json::Value();
  });
}

}  // namespace

namespace handlers {

void fs_read_file(PluginCall& c) { read_in_background(c, ReadAs::Bytes); }
void fs_read_text_file(PluginCall& c) { read_in_background(c, ReadAs::Text); }
void fs_read_text_file_lines(PluginCall& c) { read_in_background(c, ReadAs::Lines); }
void fs_copy_file(PluginCall& c) { copy_or_rename(c, true); }
void fs_rename(PluginCall& c) { copy_or_rename(c, false); }

void fs_write(PluginCall& c) {
  const FsCall f(c);
  f.run([&]() -> Result<json::Value> {
    auto p = f.path("path");
    if (!p) return fail(p.error());
    std::string data;
    if (auto text = plugin_arg<std::string>(c.call.args, "contents")) data = *text;
    else if (const auto* bytes = c.call.args.find("data"); bytes && bytes->is_array())
      for (const auto& b : bytes->as_array()) {
        if (b.type() != json::Value::Type::UInt || b.as_uint() > 255) return fail("data holds bytes 0 to 255");
        data.push_back(static_cast<char>(b.as_uint()));
      }
    else return fail("write needs data");
    if (auto w = write_regular_file(*p, data); !w) return fail(w.error());
    return json::Value();
  });
}

void fs_remove(PluginCall& c) {
  const FsCall f(c);
  f.run([&]() -> Result<json::Value> {
    auto p = f.path("path");
    if (!p) return fail(p.error());
    std::error_code ec;
    if (recursive_option(c.call.args)) fs::remove_all(*p, ec);
    else fs::remove(*p, ec);
    if (ec) return fail(fmt::format("failed to remove path: {} with error: {}", p->string(), ec.message()));
    return json::Value();
  });
}

}  // namespace handlers

std::unique_ptr<Plugin> fs_plugin() { return std::make_unique<Files>(); }

}  // namespace quorvan::platform::shell
