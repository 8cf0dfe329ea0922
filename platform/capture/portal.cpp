// The screen-cast portal over GDBus, on a connection of the session's own (so that the bus of the
// environment at the time of the request is the one asked) and a main context of its own, which is
// only run while a call waits for its answer.
#include "platform/capture/portal.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/system/fd_io.hpp"
#include "platform/system/atomic_file.hpp"
#include "platform/system/log.hpp"
#include "platform/system/user_dirs.hpp"

namespace quorvan::platform::capture::portal {

namespace {

constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr int kAnswerMs = 10'000;

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = system::module_logger("platform.capture");
  return *logger;
}

int dialog_ms() {
  if (const char* v = std::getenv("QUORVAN_PORTAL_TIMEOUT_MS"); v && *v) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    if (end && *end == '\0' && ms > 0 && ms <= 3'600'000) return static_cast<int>(ms);
  }
  return 90'000;
}

std::string take_error(GError* e) {
  std::string m = e && e->message ? e->message : "unknown error";
  if (e) g_error_free(e);
  return m;
}

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

Result<GDBusConnection*> connect_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return fail("There is no session bus to reach the screen-cast portal");
  GError* err = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!bus) return fail("Cannot reach the session bus: " + take_error(err));
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

Result<std::uint32_t> get_uint_property(GDBusConnection* bus, const char* name) {
  GError* err = nullptr;
  Variant reply(g_dbus_connection_call_sync(bus, kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"),
                                            G_DBUS_CALL_FLAGS_NONE, kAnswerMs, nullptr, &err));
  if (!reply) return fail(take_error(err));
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  Variant value(inner);
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) return fail(fmt::format("{} is not a number", name));
  return g_variant_get_uint32(value.get());
}

Result<Offer> offer_on(GDBusConnection* bus) {
  auto version = get_uint_property(bus, "version");
  if (!version) return fail("The desktop offers no screen-cast portal: " + version.error());
  Offer o;
  o.version = *version;
  auto types = get_uint_property(bus, "AvailableSourceTypes");
  auto cursors = get_uint_property(bus, "AvailableCursorModes");
  o.source_types = types ? *types : kSourceMonitor;
  o.cursor_modes = cursors ? *cursors : kCursorHidden;
  return o;
}

class PortalSession final : public Session {
 public:
  PortalSession(GDBusConnection* bus, Offer offer) : bus_(bus), offer_(offer), context_(g_main_context_new()) {
    std::string sender = g_dbus_connection_get_unique_name(bus_);
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    sender_ = sender;
  }

  ~PortalSession() override {
    close();
    if (closed_subscription_) g_dbus_connection_signal_unsubscribe(bus_, closed_subscription_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_context_unref(context_);
  }

  Result<void> open(const Request& request) {
    // CreateSession
    const std::string session_token = token("session");
    auto created = call_request("CreateSession", kAnswerMs, [&](GVariantBuilder* options) {
      g_variant_builder_add(options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
      return g_variant_new("(a{sv})", options);
    });
    if (!created) return fail(created.error());
    const char* handle = nullptr;
    if (!g_variant_lookup(created->get(), "session_handle", "&s", &handle) || !handle) {
      return fail("The screen-cast portal made no session");
    }
    session_path_ = handle;
    watch_closed();

    // SelectSources
    std::optional<std::string> restore;
    if (request.restore && !request.token_file.empty() && offer_.version >= 4) restore = read_token(request.token_file);
    auto selected = call_request("SelectSources", kAnswerMs, [&](GVariantBuilder* options) {
      g_variant_builder_add(options, "{sv}", "types", g_variant_new_uint32(request.source_type));
      g_variant_builder_add(options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
      if (offer_.version >= 2) {
        g_variant_builder_add(options, "{sv}", "cursor_mode", g_variant_new_uint32(request.cursor_mode));
      }
      if (offer_.version >= 4) {
        g_variant_builder_add(options, "{sv}", "persist_mode", g_variant_new_uint32(2));  // until revoked
        if (restore) g_variant_builder_add(options, "{sv}", "restore_token", g_variant_new_string(restore->c_str()));
      }
      return g_variant_new("(oa{sv})", session_path_.c_str(), options);
    });
    if (!selected) return fail(selected.error());
    cursor_mode_ = request.cursor_mode;

    // Start: the portal may ask the user now.
    auto started = call_request("Start", dialog_ms(), [&](GVariantBuilder* options) {
      return g_variant_new("(osa{sv})", session_path_.c_str(), "", options);
    });
    if (!started) return fail(started.error());
    GVariant* list = g_variant_lookup_value(started->get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
    if (list) {
      Variant owned(list);
      GVariantIter it;
      g_variant_iter_init(&it, list);
      std::uint32_t node = 0;
      GVariant* props = nullptr;
      while (g_variant_iter_next(&it, "(u@a{sv})", &node, &props)) {
        Variant p(props);
        GrantedStream s;
        s.node_id = node;
        g_variant_lookup(props, "position", "(ii)", &s.x, &s.y);
        g_variant_lookup(props, "size", "(ii)", &s.width, &s.height);
        g_variant_lookup(props, "source_type", "u", &s.source_type);
        streams_.push_back(s);
      }
    }
    if (streams_.empty()) return fail("The screen-cast portal granted no stream");
    const char* new_token = nullptr;
    if (!request.token_file.empty() && g_variant_lookup(started->get(), "restore_token", "&s", &new_token) &&
        new_token) {
      if (auto w = write_token(request.token_file, new_token); !w) {
        log().warn("[Capture] The screen-cast permission cannot be kept: {}", w.error());
      }
    }
    log().info("[Capture] Screen-cast session granted: node {} ({}x{} at {},{}), cursor mode {}{}", streams_[0].node_id,
               streams_[0].width, streams_[0].height, streams_[0].x, streams_[0].y, cursor_mode_,
               restore ? ", restored" : "");
    return ok();
  }

  const std::vector<GrantedStream>& streams() const override { return streams_; }
  std::uint32_t cursor_mode() const override { return cursor_mode_; }

  Result<int> open_pipewire_remote() override {
    GError* err = nullptr;
    GUnixFDList* fds = nullptr;
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    Variant reply(g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, kBusName, kObjectPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", session_path_.c_str(), &options), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
        kAnswerMs, nullptr, &fds, nullptr, &err));
    if (!reply) return fail("The screen-cast portal gave no PipeWire connection: " + take_error(err));
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    int fd = fds ? g_unix_fd_list_get(fds, index, &err) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) return fail("The screen-cast portal gave no PipeWire connection: " + take_error(err));
    return fd;
  }

  bool closed() override {
    while (g_main_context_iteration(context_, FALSE)) {
    }
    return portal_closed_.load();
  }

  void close() override {
    if (session_path_.empty() || closed_by_us_) return;
    closed_by_us_ = true;
    if (portal_closed_.load()) return;
    GError* err = nullptr;
    Variant reply(g_dbus_connection_call_sync(bus_, kBusName, session_path_.c_str(), "org.freedesktop.portal.Session",
                                              "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kAnswerMs, nullptr,
                                              &err));
    if (!reply) log().debug("[Capture] Closing the screen-cast session: {}", take_error(err));
  }

 private:
  std::string token(std::string_view what) {
    static std::atomic<unsigned> counter{0};
    return fmt::format("quorvan_{}_{}_{}", what, ::getpid(), counter.fetch_add(1));
  }

  // Calls a portal method that answers through a Request object, and waits (at most `limit_ms`) for
  // the request's Response. The results on success.
  template <class MakeArgs>
  Result<Variant> call_request(const char* method, int limit_ms, MakeArgs make_args) {
    const std::string handle_token = token("request");
    const std::string request_path = fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender_, handle_token);
    struct Answer {
      bool done = false;
      std::uint32_t code = 2;
      GVariant* results = nullptr;
    } answer;
    g_main_context_push_thread_default(context_);
    // Subscribed before the call, so an answer that comes at once is not missed.
    const guint sub = g_dbus_connection_signal_subscribe(
        bus_, kBusName, "org.freedesktop.portal.Request", "Response", request_path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
          auto* a = static_cast<Answer*>(data);
          if (a->done || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
          g_variant_get(params, "(u@a{sv})", &a->code, &a->results);
          a->done = true;
        },
        &answer, nullptr);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle_token.c_str()));
    GError* err = nullptr;
    Variant reply(g_dbus_connection_call_sync(bus_, kBusName, kObjectPath, kScreenCast, method, make_args(&options),
                                              G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kAnswerMs, nullptr, &err));
    std::string call_error;
    if (!reply) call_error = take_error(err);
    bool timed_out = false;
    if (reply) {
      // Waits for the answer, running this session's context, until the limit.
      GSource* timer = g_timeout_source_new(static_cast<guint>(limit_ms));
      g_source_set_callback(
          timer, [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
          },
          &timed_out, nullptr);
      g_source_attach(timer, context_);
      while (!answer.done && !timed_out) g_main_context_iteration(context_, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    g_dbus_connection_signal_unsubscribe(bus_, sub);
    g_main_context_pop_thread_default(context_);
    Variant results(answer.results);
    if (!reply) return fail(fmt::format("The screen-cast portal refused {}: {}", method, call_error));
    if (!answer.done) {
      // The request (and a dialog it shows) is taken back.
      Variant closed(g_dbus_connection_call_sync(bus_, kBusName, request_path.c_str(), "org.freedesktop.portal.Request",
                                                 "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                                 nullptr));
      return fail(fmt::format("The screen-cast portal did not answer within {} s", limit_ms / 1000.0));
    }
    if (answer.code == 1) return fail("Screen recording was not allowed in the desktop's dialog");
    if (answer.code != 0) {
      // The portal ends a request so when the desktop's own part of it (its backend) failed, or is gone.
      return fail(fmt::format("The screen-cast portal could not {} (answer {}); the desktop's portal backend may "
                              "have failed or not be running",
                              method, answer.code));
    }
    if (!results) return fail("The screen-cast portal answered without results");
    return results;
  }

  void watch_closed() {
    // Delivered on this session's context (run by closed()), never on the caller's main loop.
    g_main_context_push_thread_default(context_);
    closed_subscription_ = g_dbus_connection_signal_subscribe(
        bus_, kBusName, "org.freedesktop.portal.Session", "Closed", session_path_.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
          static_cast<std::atomic<bool>*>(data)->store(true);
        },
        &portal_closed_, nullptr);
    g_main_context_pop_thread_default(context_);
  }

  GDBusConnection* bus_;
  Offer offer_;
  GMainContext* context_;
  std::string sender_;
  std::string session_path_;
  std::vector<GrantedStream> streams_;
  std::uint32_t cursor_mode_ = kCursorHidden;
  guint closed_subscription_ = 0;
  std::atomic<bool> portal_closed_{false};
  bool closed_by_us_ = false;
};

bool printable_token(std::string_view t) {
  if (t.empty() || t.size() > 512) return false;
  for (char c : t) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

Result<Offer> ask_offer() {
  auto bus = connect_bus();
  if (!bus) return fail(bus.error());
  auto offer = offer_on(*bus);
  g_dbus_connection_close_sync(*bus, nullptr, nullptr);
  g_object_unref(*bus);
  return offer;
}

Result<std::unique_ptr<Session>> open_session(const Request& request) {
  auto bus = connect_bus();
  if (!bus) return fail(bus.error());
  auto offer = offer_on(*bus);
  if (!offer) {
    g_dbus_connection_close_sync(*bus, nullptr, nullptr);
    g_object_unref(*bus);
    return fail(offer.error());
  }
  auto session = std::make_unique<PortalSession>(*bus, *offer);
  if (auto r = session->open(request); !r) return fail(r.error());
  return std::unique_ptr<Session>(std::move(session));
}

std::optional<std::filesystem::path> token_file_for(std::uint32_t source_type) {
  auto cfg = system::config_dir();
  if (!cfg) return std::nullopt;
  return *cfg / "quorvan" / (source_type == kSourceWindow ? "screencast-window.token" : "screencast-monitor.token");
}

std::optional<std::string> read_token(const std::filesystem::path& file) {
  // Not followed through a link, and only from a plain file.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 4096) {
    char buf[4097];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    if (n > 0) text.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!printable_token(text)) return std::nullopt;
  return text;
}

Result<void> write_token(const std::filesystem::path& file, const std::string& token) {
  if (!printable_token(token)) return fail("The portal's restore token is not plain text");
  std::error_code ec;
  const auto dir = file.parent_path();
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(fmt::format("Cannot make {}: {}", dir.string(), ec.message()));
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  }
  auto written = system::write_file_atomically(file, token + "\n", 0600, system::FileMode::Exact);
  if (!written) {
    return fail(
        fmt::format("Cannot write {}: {}", written.error().path.string(), std::strerror(written.error().error)));
  }
  return ok();
}

}  // namespace quorvan::platform::capture::portal
