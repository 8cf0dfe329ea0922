// Screen streams on a Wayland session: the desktop portal's screen cast and its PipeWire stream under
// a real headless sway (xdg-desktop-portal-wlr sharing its output without asking), checked on the
// pixels delivered, pictures that did not change, the cursor reported apart, the kept permission,
// the time limits, and PipeWire or the portal going away before or during a stream.
#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/capture/backend.hpp"
#include "platform/capture/capture.hpp"
#include "platform/capture/portal.hpp"
#include "platform/display/display.hpp"
#include "platform/display/wayland.hpp"
#include "platform/pointer/stream_cursor.hpp"
#include "platform/system/log.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/wayland_session.hpp"

namespace capture = quorvan::platform::capture;
namespace display = quorvan::platform::display;
namespace media = quorvan::platform::media;
namespace pointer = quorvan::platform::pointer;
namespace portal = quorvan::platform::capture::portal;
using quorvan::testing::ScopedEnv;
using quorvan::testing::WaylandSessionTest;
using namespace std::chrono_literals;

namespace {

class Collector : public capture::StreamOutput {
 public:
  void stream_did_output(const media::VideoFrame& frame) override {
    std::lock_guard lock(mutex_);
    ++count_;
    latest_ = frame.image;
    cv_.notify_all();
  }
  void stream_did_stop_with_error(const std::string& error) override {
    std::lock_guard lock(mutex_);
    error_ = error;
    cv_.notify_all();
  }
  bool wait_for(const std::function<bool(const media::PixelBuffer&)>& pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return latest_ && pred(*latest_); });
  }
  std::shared_ptr<const media::PixelBuffer> latest() {
    std::lock_guard lock(mutex_);
    return latest_;
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // The error the stream stopped with, once it came (waiting at most `limit`).
  std::optional<std::string> wait_error(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return !error_.empty(); });
    if (error_.empty()) return std::nullopt;
    return error_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
  std::shared_ptr<const media::PixelBuffer> latest_;
  std::string error_;
};

// 0xRRGGBB of a BGRA picture's pixel.
std::uint32_t rgb_at(const media::PixelBuffer& b, int x, int y) {
  const std::uint8_t* p = b.row(y) + x * 4;
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

struct Spot {
  int x, y;
  std::uint32_t rgb;
};

class WaylandCapture : public WaylandSessionTest {
 protected:
  void SetUp() override {
    WaylandSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    session().export_environment();
    env_.set("XDG_CONFIG_HOME", (std::filesystem::path(session_dir()) / "config").string());
    env_.set("QUORVAN_PORTAL_TIMEOUT_MS", "20000");
    auto size = session().start_client({});
    ASSERT_TRUE(size) << session().error();
    auto displays = display::wayland::list_displays();
    ASSERT_TRUE(displays && !displays->empty()) << (displays ? "no output" : displays.error());
    display_ = displays->front();
  }

  std::string session_dir() {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    return std::filesystem::path(run ? run : "/tmp").parent_path().string();
  }

  // The compositor sends a picture only when the output changed: taking the client to full screen and
  // back makes it paint again (at the same place and size). Waits, doing so now and then, until pred
  // holds.
  bool wait_with_changes(Collector& out, const std::function<bool(const media::PixelBuffer&)>& pred,
                         std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
      if (out.wait_for(pred, 400ms)) return true;
      (void)i;
      session().swaymsg({"fullscreen", "toggle"});
    }
    return false;
  }

  std::unique_ptr<capture::Stream> open_stream(const capture::ContentFilter& filter, capture::StreamConfiguration config,
                                               Collector& out) {
    auto s = capture::wayland::create(filter, config, out);
    EXPECT_TRUE(s);
    return s;
  }

  ScopedEnv env_;
  display::Display display_;
};

TEST_F(WaylandCapture, TheDisplayAndAnAreaShowTheClientsColoursWhereItIs) {
  struct Case {
    const char* what;
    std::optional<display::Rect> area;
    int width, height;
    std::vector<Spot> spots;
  };
  // The client fills the output: red, green / blue, white quadrants.
  const std::vector<Case> cases = {
      {"the whole display", std::nullopt, 1280, 720,
       {{320, 180, 0xff0000}, {960, 180, 0x00ff00}, {320, 540, 0x0000ff}, {960, 540, 0xffffff}}},
      {"an area across the middle", display::Rect{540, 260, 200, 200}, 200, 200,
       {{50, 50, 0xff0000}, {150, 50, 0x00ff00}, {50, 150, 0x0000ff}, {150, 150, 0xffffff}}},
      {"an area in one quadrant", display::Rect{700, 400, 100, 60}, 100, 60,
       {{10, 10, 0xffffff}, {90, 50, 0xffffff}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Collector out;
    capture::StreamConfiguration config{.width = c.width, .height = c.height};
    config.source_rect = c.area;
    auto stream = open_stream(capture::ContentFilter::of_display(display_.id), config, out);
    ASSERT_TRUE(stream);
    auto started = stream->start_capture();
    ASSERT_TRUE(started) << started.error();
    const bool shown = wait_with_changes(out, [&](const media::PixelBuffer& b) {
      if (b.width != c.width || b.height != c.height) return false;
      for (const auto& s : c.spots) {
        if (rgb_at(b, s.x, s.y) != s.rgb) return false;
      }
      return true;
    });
    auto last = out.latest();
    ASSERT_TRUE(shown) << "latest picture " << (last ? std::to_string(last->width) + "x" + std::to_string(last->height)
                                                     : std::string("none"));
    EXPECT_TRUE(stream->stop_capture());
  }
}

TEST_F(WaylandCapture, ThePermissionIsKeptSoThePortalAsksOnce) {
  const auto token = portal::token_file_for(portal::kSourceMonitor);
  ASSERT_TRUE(token);
  std::filesystem::remove(*token);
  for (int take = 0; take < 2; ++take) {
    SCOPED_TRACE(take == 0 ? "first take" : "second take, restored");
    Collector out;
    auto stream = open_stream(capture::ContentFilter::of_display(display_.id), {.width = 1280, .height = 720}, out);
    ASSERT_TRUE(stream);
    auto started = stream->start_capture();
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(wait_with_changes(out, [](const media::PixelBuffer&) { return true; }));
    stream->stop_capture();
    ASSERT_TRUE(std::filesystem::exists(*token));
    struct stat st {};
    ASSERT_EQ(::stat(token->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto kept = portal::read_token(*token);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->empty());
  }
}

TEST_F(WaylandCapture, TheCursorIsReportedApartFromThePicture) {
  auto offer = portal::ask_offer();
  ASSERT_TRUE(offer) << offer.error();
  if (!(offer->cursor_modes & portal::kCursorMetadata)) {
    GTEST_SKIP() << "this portal offers no cursor metadata (cursor modes " << offer->cursor_modes << ")";
  }
  Collector out;
  auto stream = open_stream(capture::ContentFilter::of_display(display_.id), {.width = 1280, .height = 720}, out);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->start_capture());
  ASSERT_TRUE(session().swaymsg({"seat", "-", "cursor", "set", "100", "200"})) << session().error();
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    auto c = pointer::stream_cursor();
    seen = c && c->shown && std::abs(c->position.x - 100) < 1 && std::abs(c->position.y - 200) < 1;
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(seen);
  stream->stop_capture();
  EXPECT_FALSE(pointer::stream_cursor());
}

// A client that paints the same picture again at every frame makes the compositor send a buffer at
// every frame: only the first of those pictures is offered, and a change is offered again.
TEST_F(WaylandCapture, APictureEqualToTheLastIsNotOfferedAgain) {
  quorvan::testing::LogCapture log(*quorvan::platform::system::module_logger("platform.capture"));
  Collector out;
  auto stream = open_stream(capture::ContentFilter::of_display(display_.id), {.width = 1280, .height = 720}, out);
  ASSERT_TRUE(stream);
  auto started = stream->start_capture();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(wait_with_changes(out, [](const media::PixelBuffer&) { return true; }));
  // The repainting client beside the first one (the same colours): the layout changes once, then
  // the output's pixels stand still while buffers keep coming.
  quorvan::testing::WaylandClientOptions repainting;
  repainting.repaint = true;
  ASSERT_TRUE(session().start_client(repainting)) << session().error();
  std::this_thread::sleep_for(1s);
  const int settled = out.count();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(out.count(), settled) << "pictures equal to the last were offered";
  // A change is offered.
  const auto still = out.latest();
  EXPECT_TRUE(wait_with_changes(out, [&](const media::PixelBuffer& b) { return &b != still.get(); }));
  ASSERT_TRUE(stream->stop_capture());
  long offered = -1, unchanged = -1;
  for (const auto& line : log.lines()) {
    std::sscanf(line.c_str(), "[Capture] Stream stopped: %ld pictures offered, %ld equal to the last not offered",
                &offered, &unchanged);
  }
  EXPECT_GE(offered, 2) << log.all();
  // Buffers did come while the pixels stood still (else the check above shows nothing).
  EXPECT_GE(unchanged, 20) << log.all();
}

// A part of the desktop killed while the stream runs: the stream says it ended, once, naming the
// cause, and offers no picture after it.
struct LostPart {
  const char* part;
  std::vector<std::string> causes;  // any of them: the first sign of the loss names it
};

class WaylandCaptureLoss : public WaylandCapture, public ::testing::WithParamInterface<LostPart> {};

TEST_P(WaylandCaptureLoss, TheStreamSaysItEndedAndWhy) {
  const LostPart& c = GetParam();
  Collector out;
  auto stream = open_stream(capture::ContentFilter::of_display(display_.id), {.width = 1280, .height = 720}, out);
  ASSERT_TRUE(stream);
  auto started = stream->start_capture();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(wait_with_changes(out, [](const media::PixelBuffer&) { return true; }));
  ASSERT_TRUE(session().kill_part(c.part)) << session().error();
  const auto error = out.wait_error(15s);
  ASSERT_TRUE(error) << "the stream said nothing when " << c.part << " ended";
  const std::string prefix = "The screen-cast stream ended: ";
  ASSERT_EQ(error->rfind(prefix, 0), 0u) << *error;
  EXPECT_NE(std::find(c.causes.begin(), c.causes.end(), error->substr(prefix.size())), c.causes.end()) << *error;
  const int after = out.count();
  session().swaymsg({"fullscreen", "toggle"});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(out.count(), after);
  EXPECT_TRUE(stream->stop_capture());
}

INSTANTIATE_TEST_SUITE_P(
    Parts, WaylandCaptureLoss,
    ::testing::Values(LostPart{"pipewire",
                               {"the connection to PipeWire was lost", "the stream was disconnected",
                                "the desktop's screen-cast source went away"}},
                      LostPart{"xdpw",
                               {"the desktop's screen-cast source went away",
                                "the desktop closed the screen-cast session"}}),
    [](const ::testing::TestParamInfo<LostPart>& info) { return std::string(info.param.part); });

// A part of the desktop gone before the start: the start fails within a few seconds, saying why.
struct GonePart {
  const char* part;
  std::string reason_has;
};

class WaylandCaptureGone : public WaylandCapture, public ::testing::WithParamInterface<GonePart> {};

TEST_P(WaylandCaptureGone, TheStartFailsSoonSayingWhy) {
  const GonePart& c = GetParam();
  ASSERT_TRUE(session().kill_part(c.part)) << session().error();
  Collector out;
  auto stream = open_stream(capture::ContentFilter::of_display(display_.id), {.width = 1280, .height = 720}, out);
  ASSERT_TRUE(stream);
  const auto t0 = std::chrono::steady_clock::now();
  auto started = stream->start_capture();
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find(c.reason_has), std::string::npos) << started.error();
  EXPECT_LT(took, 12s) << started.error();  // bounded, not a speed goal
}

INSTANTIATE_TEST_SUITE_P(Parts, WaylandCaptureGone,
                         ::testing::Values(GonePart{"portal", "org.freedesktop.portal.Desktop"},
                                           GonePart{"xdpw", "portal backend"},
                                           GonePart{"pipewire", "PipeWire is not running"}),
                         [](const ::testing::TestParamInfo<GonePart>& info) { return std::string(info.param.part); });

// A screen-cast portal on the session's bus that opens sessions but never answers Start, like a
// dialog that the user never answers.
class SilentPortal {
 public:
  explicit SilentPortal(const std::string& bus_address) {
    context_ = g_main_context_new();
    GError* err = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!bus_) {
      error_ = err->message;
      g_error_free(err);
      return;
    }
    static const char* xml =
        "<node><interface name='org.freedesktop.portal.ScreenCast'>"
        "<method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
        "<method name='SelectSources'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
        "<arg type='o' direction='out'/></method>"
        "<method name='Start'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
        "<property name='version' type='u' access='read'/>"
        "<property name='AvailableSourceTypes' type='u' access='read'/>"
        "<property name='AvailableCursorModes' type='u' access='read'/>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {&SilentPortal::on_call, &SilentPortal::on_get, nullptr, {}};
    g_main_context_push_thread_default(context_);
    object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", info_->interfaces[0], &vtable,
                                                this, nullptr, &err);
    g_main_context_pop_thread_default(context_);
    if (!object_) {
      error_ = err->message;
      g_error_free(err);
      return;
    }
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) {
      error_ = err->message;
      g_error_free(err);
      return;
    }
    g_variant_unref(r);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      while (!stop_) g_main_context_iteration(context_, TRUE);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~SilentPortal() {
    stop_ = true;
    g_main_context_wakeup(context_);
    if (thread_.joinable()) thread_.join();
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (info_) g_dbus_node_info_unref(info_);
    g_main_context_unref(context_);
  }
  const std::string& error() const { return error_; }
  int starts() const { return starts_; }

 private:
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer) {
    return g_variant_new_uint32(std::string_view(name) == "version" ? 4u : 1u);
  }
  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<SilentPortal*>(data);
    GVariant* options = g_variant_get_child_value(params, g_variant_n_children(params) - 1);
    const char* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    std::string who = sender + 1;
    for (char& c : who) {
      if (c == '.') c = '_';
    }
    const std::string request = "/org/freedesktop/portal/desktop/request/" + who + "/" + token;
    g_dbus_method_invocation_return_value(call, g_variant_new("(o)", request.c_str()));
    std::string m(method);
    if (m == "Start") {
      ++self->starts_;  // never answered
    } else {
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      if (m == "CreateSession") {
        g_variant_builder_add(&results, "{sv}", "session_handle",
                              g_variant_new_string(("/org/freedesktop/portal/desktop/session/" + who + "/s").c_str()));
      }
      g_dbus_connection_emit_signal(bus, sender, request.c_str(), "org.freedesktop.portal.Request", "Response",
                                    g_variant_new("(ua{sv})", 0u, &results), nullptr);
    }
    g_variant_unref(options);
  }

  GMainContext* context_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> starts_{0};
  std::string error_;
};

class WaylandCaptureWithoutPortal : public WaylandSessionTest {
 protected:
  quorvan::testing::WaylandSessionOptions session_options() const override {
    quorvan::testing::WaylandSessionOptions o;
    o.portal = false;
    return o;
  }
};

TEST_F(WaylandCaptureWithoutPortal, ADialogThatNeverAnswersEndsTheStartAtItsLimit) {
  session().export_environment();
  ScopedEnv env;
  env.set("QUORVAN_PORTAL_TIMEOUT_MS", "1500");
  env.set("XDG_CONFIG_HOME", (std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")).parent_path() / "config").string());
  SilentPortal fake(session().bus_address());
  ASSERT_TRUE(fake.error().empty()) << fake.error();
  auto offer = portal::ask_offer();
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(offer->version, 4u);

  portal::Request request;
  const auto started = std::chrono::steady_clock::now();
  auto session = portal::open_session(request);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "The screen-cast portal did not answer within 1.5 s");
  EXPECT_EQ(fake.starts(), 1);
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 20s);  // bounded, not a speed goal
}


// The first image of an Xcursor file, as the stream would send it.
struct ThemeCursor {
  int width = 0, height = 0, hot_x = 0, hot_y = 0;
  std::vector<std::uint8_t> pixels;
};
std::optional<ThemeCursor> first_image(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    if (at + 4 <= d.size()) std::memcpy(&v, d.data() + at, 4);
    return v;
  };
  if (d.size() < 16 || d.compare(0, 4, "Xcur") != 0) return std::nullopt;
  for (std::uint32_t i = 0; i < u32(12); ++i) {
    const std::size_t toc = u32(4) + i * 12;
    if (u32(toc) != 0xfffd0002u) continue;
    const std::size_t at = u32(toc + 8);
    ThemeCursor c{static_cast<int>(u32(at + 16)), static_cast<int>(u32(at + 20)), static_cast<int>(u32(at + 24)),
                  static_cast<int>(u32(at + 28)), {}};
    const std::size_t n = static_cast<std::size_t>(c.width) * c.height * 4;
    if (at + 36 + n > d.size()) return std::nullopt;
    c.pixels.assign(d.begin() + static_cast<long>(at + 36), d.begin() + static_cast<long>(at + 36 + n));
    return c;
  }
  return std::nullopt;
}

TEST(StreamCursorNames, ImagesOfTheThemeAreNamedAndOthersAreNot) {
  ScopedEnv env;
  env.unset("XCURSOR_PATH");
  env.set("XCURSOR_THEME", "Adwaita");
  const std::filesystem::path dir = "/usr/share/icons/Adwaita/cursors";
  if (!std::filesystem::exists(dir / "xterm")) GTEST_SKIP() << "no Adwaita cursor theme here";
  struct Case {
    const char* file;
    std::vector<std::string> names;  // any of them: a theme links several names to one image
  };
  const Case cases[] = {
      {"xterm", {"text", "xterm"}},
      {"left_ptr", {"default", "left_ptr"}},
      {"hand2", {"pointer", "hand", "hand1", "hand2"}},
      {"crosshair", {"crosshair", "cross"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto img = first_image(dir / c.file);
    ASSERT_TRUE(img);
    pointer::CursorImage image{img->width, img->height, img->hot_x, img->hot_y, img->width * 4, img->pixels};
    const std::string name = pointer::name_cursor_image(image);
    EXPECT_NE(std::find(c.names.begin(), c.names.end(), name), c.names.end()) << name;
    // The same image with another hot spot, or with its shape changed, is not the theme's.
    image.hot_x += 3;
    EXPECT_EQ(pointer::name_cursor_image(image), "");
    image.hot_x -= 3;
    std::vector<std::uint8_t> changed = img->pixels;
    for (std::size_t i = 3; i < changed.size(); i += 8) changed[i] = static_cast<std::uint8_t>(255 - changed[i]);
    image.pixels = changed;
    EXPECT_EQ(pointer::name_cursor_image(image), "");
  }
  // Nonsense sizes are refused, not read past.
  std::vector<std::uint8_t> few(16);
  EXPECT_EQ(pointer::name_cursor_image({64, 64, 0, 0, 256, few}), "");
}

TEST(WaylandCaptureLimits, NoPortalOrNoBusFailsAtOnceWithTheReason) {
  ScopedEnv env;
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  auto none = portal::ask_offer();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "There is no session bus to reach the screen-cast portal");
}

}  // namespace
