// The shareable content (displays and windows) and the window layout of the screen capture component.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "native-media/screen_capture/internal.hpp"
#include "platform/system/log.hpp"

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
};

LayoutState& layout_state() {
  static LayoutState s;
  return s;
}

bool listed_as_source(const display::Window& w) {
  return !w.title.empty() && w.bounds.width >= kMinListedSize && w.bounds.height >= kMinListedSize;
}

}  // namespace

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = platform::system::module_logger("native_media.screen_capture");
  return *logger;
}

void copy_text(char* field, std::size_t size, const std::string& text) {
  if (!field || size == 0) return;
  std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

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

using namespace quorvan::native_media::screen_capture;

extern "C" {

int32_t sc_get_sources_count(void) {
  auto& s = content_state();
  std::function<quorvan::Result<Content>()> fetch;
  std::chrono::milliseconds wait;
  {
    std::lock_guard lock(s.mutex);
    fetch = s.source.content;
    wait = s.wait;
  }
  // The window server may not answer (another client holds a server grab): the listing runs on a
  // thread of its own, and a late answer still replaces the cache for later readers.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int32_t count = 0;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, fetch] {
    auto content = fetch ? fetch() : quorvan::Result<Content>(quorvan::fail("no content source"));
    int32_t count = 0;
    if (content) {
      count = static_cast<int32_t>(content->displays.size() + content->windows.size());
      auto fresh = std::make_shared<const Content>(std::move(*content));
      auto& st = content_state();
      std::lock_guard lock(st.mutex);
      st.cached = std::move(fresh);
    }
    std::lock_guard lock(shared->mutex);
    shared->count = count;
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  shared->cv.wait_for(lock, wait, [&] { return shared->done; });
  return shared->done ? shared->count : 0;
}

bool sc_get_source_at_index(int32_t index, ScSourceInfo* out) {
  auto content = cached_content();
  if (!content || !out || index < 0) return false;
  const auto i = static_cast<std::size_t>(index);
  if (i < content->displays.size()) {
    const auto& d = content->displays[i];
    out->id = d.id;
    out->width = static_cast<uint32_t>(d.bounds.width);
    out->height = static_cast<uint32_t>(d.bounds.height);
    out->is_display = true;
    copy_text(out->name, sizeof out->name, i == 0 ? std::string("Main Display") : fmt::format("Display {}", i + 1));
    copy_text(out->app_name, sizeof out->app_name, "");
    return true;
  }
  // The window list is filtered again at every call.
  std::vector<const quorvan::platform::display::Window*> listed;
  for (const auto& w : content->windows) {
    if (listed_as_source(w)) listed.push_back(&w);
  }
  const std::size_t j = i - content->displays.size();
  if (j >= listed.size()) return false;
  const auto& w = *listed[j];
  out->id = w.id;
  out->width = static_cast<uint32_t>(w.bounds.width);
  out->height = static_cast<uint32_t>(w.bounds.height);
  out->is_display = false;
  copy_text(out->name, sizeof out->name, w.title);
  copy_text(out->app_name, sizeof out->app_name, w.app_name);
  return true;
}

int32_t sc_get_window_layout_count(void) {
  std::function<quorvan::Result<std::vector<quorvan::platform::display::Window>>()> fetch;
  {
    auto& s = content_state();
    std::lock_guard lock(s.mutex);
    fetch = s.source.windows;
  }
  auto windows = fetch ? fetch() : quorvan::Result<std::vector<quorvan::platform::display::Window>>(
                                       quorvan::fail("no window source"));
  auto& l = layout_state();
  std::lock_guard lock(l.mutex);
  if (!windows) {
    l.windows.reset();
    return -1;
  }
  const std::int64_t self = quorvan::platform::display::own_process_id();
  std::vector<quorvan::platform::display::Window> kept;
  for (auto& w : *windows) {
    if (!w.on_screen || w.layer != quorvan::platform::display::kLayerNormal) continue;
    if (w.pid != 0 && w.pid == self) continue;
    if (w.bounds.width < kMinListedSize || w.bounds.height < kMinListedSize) continue;
    kept.push_back(std::move(w));
  }
  l.windows = std::move(kept);
  return static_cast<int32_t>(l.windows->size());
}

bool sc_get_window_at_index(int32_t index, ScWindowInfo* out) {
  auto& l = layout_state();
  std::lock_guard lock(l.mutex);
  if (index < 0 || !out || !l.windows || static_cast<std::size_t>(index) >= l.windows->size()) return false;
  const auto& w = (*l.windows)[static_cast<std::size_t>(index)];
  out->window_number = w.id;
  out->x = w.bounds.x;
  out->y = w.bounds.y;
  out->width = w.bounds.width;
  out->height = w.bounds.height;
  copy_text(out->title, sizeof out->title, w.title);
  copy_text(out->owner_name, sizeof out->owner_name, w.app_name);
  return true;
}

}  // extern "C"
