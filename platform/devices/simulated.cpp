// Test devices: a camera and a phone that draw a moving pattern, stamped with the host clock at the
// moment each picture is made. They exist only while a test sets the environment variable.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <string>
#include <thread>

#include <unistd.h>

#include "platform/devices/devices.hpp"
#include "platform/system/clock.hpp"

namespace quorvan::platform::devices::simulated {

namespace {

bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

constexpr const char* kCameraId = "quorvan-simulated-camera";
constexpr const char* kPhoneId = "quorvan-simulated-phone";

// Diagonal colour bands that slide by a few pixels per frame, with a bright square crossing the picture.
void draw(media::PixelBuffer& p, std::int64_t n) {
  const int w = p.width, h = p.height;
  for (int y = 0; y < h; ++y) {
    auto* row = p.row(y);
    for (int x = 0; x < w; ++x) {
      int band = ((x + y + static_cast<int>(n * 6)) / 40) % 6;
      static constexpr std::uint8_t colours[6][3] = {{40, 40, 200}, {40, 200, 40}, {200, 40, 40},
                                                     {200, 200, 40}, {40, 200, 200}, {200, 40, 200}};
      row[4 * x + 0] = colours[band][0];
      row[4 * x + 1] = colours[band][1];
      row[4 * x + 2] = colours[band][2];
      row[4 * x + 3] = 255;
    }
  }
  const int side = std::max(8, std::min(w, h) / 6);
  const int span = std::max(1, w - side);
  const int x0 = static_cast<int>((n * 8) % (2 * span));
  const int left = x0 < span ? x0 : 2 * span - x0;
  const int top = (h - side) / 2;
  for (int y = top; y < top + side && y < h; ++y) {
    std::memset(p.row(y) + 4 * left, 255, static_cast<std::size_t>(4 * std::min(side, w - left)));
  }
}

class PatternSession final : public CaptureSession {
 public:
  PatternSession(VideoOutput output, int width, int height, double fps, bool is_phone)
      : delivery_(std::move(output)), width_(width), height_(height), fps_(fps), is_phone_(is_phone) {}
  ~PatternSession() override { stop_running(); }

  void start_running() override {
    if (running_.exchange(true)) return;
    thread_ = std::thread([this] { run(); });
  }
  void stop_running() override {
    if (!running_.exchange(false)) return;
    if (thread_.joinable()) thread_.join();
  }
  int width() const override { return width_; }
  int height() const override { return height_; }

 private:
  // The simulated camera's cable: a file that, once gone, unplugs the camera.
  static std::string cable() {
    const char* v = std::getenv("QUORVAN_SIMULATED_CAMERA_CABLE");
    return v ? v : "";
  }

  void run() {
    const std::string plug = is_phone_ ? std::string() : cable();
    auto next = std::chrono::steady_clock::now();
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / fps_));
    std::int64_t n = 0;
    while (running_.load()) {
      if (!plug.empty() && ::access(plug.c_str(), F_OK) != 0) {
        if (delivery_.output().on_lost) delivery_.output().on_lost("the camera was disconnected");
        return;
      }
      auto img = media::PixelBuffer::make(width_, height_);
      draw(*img, n++);
      delivery_.deliver(media::VideoFrame{img, media::MediaTime::from_ns(system::host_time_ns())});
      next += period;
      // Wake in small steps so a stop never waits for a whole frame period.
      while (running_.load() && std::chrono::steady_clock::now() < next) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(next - std::chrono::steady_clock::now(),
                                                                                   std::chrono::milliseconds(5)));
      }
    }
  }

  FrameDelivery delivery_;
  const int width_, height_;
  const double fps_;
  const bool is_phone_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace

bool camera_enabled() { return env_on("QUORVAN_SIMULATED_CAMERA"); }
bool phone_enabled() { return env_on("QUORVAN_SIMULATED_PHONE"); }

Device camera() { return Device{kCameraId, "Quorvan Simulated Camera", DeviceKind::Camera, "simulated", "camera"}; }
Device phone() { return Device{kPhoneId, "Quorvan Simulated Phone", DeviceKind::Phone, "simulated", "phone"}; }

SessionResult open(const Device& device, VideoOutput output) {
  const bool is_phone = device.address == "phone";
  if ((is_phone && !phone_enabled()) || (!is_phone && !camera_enabled())) {
    return std::unexpected(OpenFailure{OpenStep::Input, "The simulated device is not connected"});
  }
  int w = 1280, h = 720;
  if (is_phone) {
    // A phone's screen: portrait, its own size whatever the output asks.
    w = 540;
    h = 1170;
  } else if (output.width > 0 && output.height > 0) {
    w = output.width;
    h = output.height;
  }
  return std::make_unique<PatternSession>(std::move(output), w, h, 30.0, is_phone);
}

}  // namespace quorvan::platform::devices::simulated
