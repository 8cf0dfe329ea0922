// The shareable content (displays and windows) and the window layout of the screen capture component.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "native-media/screen_capture/internal.hpp"
#include "platform/system/log.hpp"
#include "platform/system/thread_group.hpp"

namespace display = quorvan::platform::display;

namespace quorvan::native_media::screen_capture {
namespace {

constexpr double kMinListedSize = 100;

struct ContentState {
  std::mutex mutex;
  std::shared_ptr<const Content> cached;
  ContentSource source = platform_content_source();
  std::chrono::milliseconds wait{10'000};
};

ContentState& content_state() {
  static ContentState s;
  return s;
}

// The layout is built and read by the same command on one thread; the lock only keeps a stray
// caller from tearing it.
struct LayoutState {
  std::mutex mutex;
  std::optional<std::vector<display::Window>> windows;
  std::string error;  // why the last rebuild has no windows
};

LayoutState& layout_state() {
  static LayoutState s;
  return s;
}

// The one thread the window server's listings run on (see Lane).
platform::system::Lane& display_lane() {
  static auto* lane = new platform::system::Lane("display-list");  // kept for the process
  return *lane;
}

// A window the window manager looks after is one the user sees and can pick, however small (a short
// message box); of the others (no manager runs) the small ones are a toolkit's helpers.
bool big_enough(const display::Window& w) {
  if (w.managed) return !w.bounds.empty();
  return w.bounds.width >= kMinListedSize && w.bounds.height >= kMinListedSize;
}

bool listed_as_source(const display::Window& w) { return !w.title.empty() && big_enough(w); }

}  // namespace

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = platform::system::module_logger("native_media.screen_capture");
  return *logger;
}

const std::string& server_silent_text() {
  static const std::string text =
      fmt::format("The window server did not answer within {} ms", platform::system::kMainThreadWait.count());
  return text;
}

std::size_t display_lane_backlog() { return display_lane().backlog(); }

std::string cut_text(std::string_view text) { return std::string(text.substr(0, kMaxTextBytes)); }

std::shared_ptr<const Content> cached_content() {
  auto& s = content_state();
  std::lock_guard lock(s.mutex);
  return s.cached;
}

ContentSource platform_content_source() {
  return ContentSource{
      [] () -> Result<Content> {
        auto displays = display::list_displays();
        if (!displays) return fail(displays.error());
        auto windows = display::list_windows();
        if (!windows) return fail(windows.error());
        return Content{std::move(*displays), std::move(*windows)};
      },
      [] { return display::list_windows(); },
  };
}

void set_content_source(ContentSource source) {
  auto& s = content_state();
  std::lock_guard lock(s.mutex);
  s.source = std::move(source);
  s.cached.reset();
}

void set_content_wait(std::chrono::milliseconds wait) {
  auto& s = content_state();
  std::lock_guard lock(s.mutex);
  s.wait = wait;
}

}  // namespace quorvan::native_media::screen_capture

namespace quorvan::native_media::screen_capture {

std::int32_t sc_get_sources_count(std::optional<std::chrono::milliseconds> wait) {
  auto& s = content_state();
  std::function<Result<Content>()> fetch;
  {
    std::lock_guard lock(s.mutex);
    fetch = s.source.content;
    if (!wait) wait = s.wait;
  }
  // The window server may not answer (another client holds a server grab): the listing runs on the
  // display lane, and a late answer still replaces the cache for later readers. A listing that never
  // comes back holds the lane's one thread; the refreshes asked meanwhile share the one waiting.
  auto count = display_lane().call<std::int32_t>(
      "content",
      [fetch] {
        auto content = fetch ? fetch() : Result<Content>(fail("no content source"));
        if (!content) return std::int32_t{0};
        const auto n = static_cast<std::int32_t>(content->displays.size() + content->windows.size());
        auto fresh = std::make_shared<const Content>(std::move(*content));
        auto& st = content_state();
        std::lock_guard lock(st.mutex);
        st.cached = std::move(fresh);
        return n;
      },
      *wait);
  return count.value_or(0);
}

std::optional<SourceInfo> sc_get_source_at_index(std::int32_t index) {
  auto content = cached_content();
  if (!content || index < 0) return std::nullopt;
  const auto i = static_cast<std::size_t>(index);
  if (i < content->displays.size()) {
    const auto& d = content->displays[i];
    SourceInfo out;
    out.id = d.id;
    out.width = static_cast<std::uint32_t>(d.bounds.width);
    out.height = static_cast<std::uint32_t>(d.bounds.height);
    out.is_display = true;
    out.name = i == 0 ? std::string("Main Display") : fmt::format("Display {}", i + 1);
    return out;
  }
  // The window list is filtered again at every call.
  std::vector<const platform::display::Window*> listed;
  for (const auto& w : content->windows) {
    if (listed_as_source(w)) listed.push_back(&w);
  }
  const std::size_t j = i - content->displays.size();
  if (j >= listed.size()) return std::nullopt;
  const auto& w = *listed[j];
  SourceInfo out;
  out.id = w.id;
  out.width = static_cast<std::uint32_t>(w.bounds.width);
  out.height = static_cast<std::uint32_t>(w.bounds.height);
  out.is_display = false;
  out.name = cut_text(w.title);
  out.app_name = cut_text(w.app_name);
  return out;
}

std::vector<SourceInfo> sc_get_sources(std::optional<std::chrono::milliseconds> wait) {
  std::vector<SourceInfo> out;
  const std::int32_t count = sc_get_sources_count(wait);
  for (std::int32_t i = 0; i < count; ++i) {
    if (auto info = sc_get_source_at_index(i)) out.push_back(std::move(*info));
  }
  return out;
}

std::int32_t sc_get_window_layout_count() {
  std::function<Result<std::vector<platform::display::Window>>()> fetch;
  {
    auto& s = content_state();
    std::lock_guard lock(s.mutex);
    fetch = s.source.windows;
  }
  using Windows = Result<std::vector<platform::display::Window>>;
  // Asked on the main thread: its round trips wait no longer than a main-thread command may.
  auto answered = display_lane().call<Windows>(
      "windows", [fetch] { return fetch ? fetch() : Windows(fail("no window source")); },
      platform::system::kMainThreadWait);
  Windows windows = answered ? std::move(*answered) : Windows(fail(server_silent_text()));
  auto& l = layout_state();
  std::lock_guard lock(l.mutex);
  if (!windows) {
    l.windows.reset();
    l.error = windows.error();
    return -1;
  }
  std::vector<platform::display::Window> kept;
  for (auto& w : *windows) {
    // Ours are known by the window itself: a process id is a property any client may leave out.
    if (!w.on_screen || w.layer != platform::display::kLayerNormal || w.own) continue;
    if (!big_enough(w)) continue;
    kept.push_back(std::move(w));
  }
  l.windows = std::move(kept);
  return static_cast<std::int32_t>(l.windows->size());
}

std::optional<WindowInfo> sc_get_window_at_index(std::int32_t index) {
  auto& l = layout_state();
  std::lock_guard lock(l.mutex);
  if (index < 0 || !l.windows || static_cast<std::size_t>(index) >= l.windows->size()) return std::nullopt;
  const auto& w = (*l.windows)[static_cast<std::size_t>(index)];
  WindowInfo out;
  out.window_number = w.id;
  out.x = w.bounds.x;
  out.y = w.bounds.y;
  out.width = w.bounds.width;
  out.height = w.bounds.height;
  out.title = cut_text(w.title);
  out.owner_name = cut_text(w.app_name);
  return out;
}

Result<std::vector<WindowInfo>> sc_get_window_layout() {
  const std::int32_t count = sc_get_window_layout_count();
  if (count < 0) {
    auto& l = layout_state();
    std::lock_guard lock(l.mutex);
    if (l.error == server_silent_text()) return fail(l.error);
    return fail("Failed to enumerate on-screen windows");
  }
  std::vector<WindowInfo> out;
  for (std::int32_t i = 0; i < count; ++i) {
    if (auto info = sc_get_window_at_index(i)) out.push_back(std::move(*info));
  }
  return out;
}

Result<std::vector<DisplayBounds>> sc_get_active_displays(std::size_t room) {
  using Displays = Result<std::vector<platform::display::Display>>;
  auto answered = display_lane().call<Displays>(
      "displays", [] { return platform::display::list_displays(); }, platform::system::kMainThreadWait);
  if (!answered) return fail(server_silent_text());
  auto& displays = *answered;
  if (!displays) {
    return fail(fmt::format("CGGetActiveDisplayList failed with error {}", std::to_underlying(Error::DisplayListFailed)));
  }
  std::vector<DisplayBounds> out;
  for (const auto& d : *displays) {
    if (out.size() >= room) break;
    out.push_back({d.id, d.bounds.x, d.bounds.y, d.bounds.width, d.bounds.height});
  }
  return out;
}

}  // namespace quorvan::native_media::screen_capture
