#pragma once
// What the screen_capture sources share among themselves, and the hooks its tests use to put
// their own content, stream or writer in place of the platform's.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/result.hpp"
#include "native-media/screen_capture/screen_capture.hpp"
#include "platform/capture/capture.hpp"
#include "platform/display/display.hpp"
#include "platform/media/asset_writer.hpp"

namespace quorvan::native_media::screen_capture {

// The component's logger (name "native_media.screen_capture"); its level comes from QUORVAN_LOG.
spdlog::logger& log();

// A name or title as the component hands it out: at most kMaxTextBytes bytes.
std::string cut_text(std::string_view text);

// The shareable content: the displays (the main one first) and every window that could be recorded.
struct Content {
  std::vector<platform::display::Display> displays;
  std::vector<platform::display::Window> windows;
};

// The content last received, shared with its readers (none before the first refresh that got some).
std::shared_ptr<const Content> cached_content();

// Where the content and the window list come from: the platform, unless a test puts its own in place.
struct ContentSource {
  std::function<Result<Content>()> content;
  std::function<Result<std::vector<platform::display::Window>>()> windows;
};
ContentSource platform_content_source();
void set_content_source(ContentSource source);  // tests; also forgets the cached content
// The error of a listing asked on the main thread that got no answer within its wait.
const std::string& server_silent_text();
// The display lane's listings running or waiting their turn (tests: a silent server holds one).
std::size_t display_lane_backlog();
// How long a refresh waits for the content (10 s).
void set_content_wait(std::chrono::milliseconds wait);  // tests

// Where the screen track's stream and writer come from (the platform's unless a test sets its own;
// an empty function puts the platform's back).
using StreamFactory = std::function<std::unique_ptr<platform::capture::Stream>(
    const platform::capture::ContentFilter&, const platform::capture::StreamConfiguration&,
    platform::capture::StreamOutput&)>;
using WriterFactory = std::function<std::unique_ptr<platform::media::AssetWriter>(
    platform::media::SegmentDelegate&, platform::media::WriterOptions)>;
void set_stream_factory(StreamFactory factory);
void set_writer_factory(WriterFactory factory);
// Whether window sources get the window's own pixels: the platform's answer unless a test says.
void set_window_pixels_override(std::optional<bool> available);

// The screen track's counters and the stream it asked for at its last start, for tests.
struct TrackCounters {
  std::int64_t frames = 0;    // appended, real and repeated
  std::int64_t repeated = 0;  // repeated frames appended
  std::int64_t dropped = 0;   // queued slots the writer never took (at the stop)
  std::int64_t queued = 0;    // waiting in the backpressure queue now
  std::int64_t dropped_pictures = 0;  // captured pictures left out while the writer was behind
};
TrackCounters track_counters();
struct StartedStream {
  platform::capture::ContentFilter filter;
  platform::capture::StreamConfiguration config;
};
std::optional<StartedStream> last_stream_request();

// The frame repeater's period.
inline constexpr std::int64_t kFrameIntervalNs = 16'666'666;
// The frames waiting for the writer input, in slots (1/60 s) from the oldest to the newest: from
// kBehindSlots on, new captured pictures are dropped (their slots repeat the last picture that waits,
// and the last one dropped shows once the writer keeps up again); at kMaxWaitingSlots the waiting
// slots go to the writer as catch-up repeats of the picture it was given last (the captured pictures
// among them are left out).
inline constexpr std::int64_t kBehindSlots = 18;
inline constexpr std::int64_t kMaxWaitingSlots = 36;
// Frames that wait inside the writer at most (the rest wait where the wait is bounded in time).
inline constexpr int kWriterQueueLimit = 2;

}  // namespace quorvan::native_media::screen_capture
