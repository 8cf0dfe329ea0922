// Capture devices and their sessions: the simulated camera and phone, and the real microphone of the
// PulseAudio daemon that the test run starts (a sine source and a null sink whose monitor is no
// microphone).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/devices/devices.hpp"
#include "platform/system/clock.hpp"
#include "support/env.hpp"

namespace dev = quorvan::platform::devices;
namespace sys = quorvan::platform::system;
using namespace std::chrono_literals;

namespace {

using quorvan::testing::EnvVar;

bool has_id(const std::vector<dev::Device>& list, const std::string& id) {
  for (const auto& d : list)
    if (d.unique_id == id) return true;
  return false;
}

// Waits (bounded) until `done` holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool pulse_available() {
  for (const auto& d : dev::discover_microphones())
    if (d.unique_id == "test_sine") return true;
  return false;
}

}  // namespace

TEST(SimulatedDevices, JoinTheListsOnlyWhileTheirVariableIsSet) {
  struct Case {
    const char* var;
    const char* value;
    bool listed;
  };
  const Case cases[] = {{"QUORVAN_SIMULATED_CAMERA", "1", true},
                        {"QUORVAN_SIMULATED_CAMERA", nullptr, false},
                        {"QUORVAN_SIMULATED_CAMERA", "0", false},
                        {"QUORVAN_SIMULATED_PHONE", "1", true},
                        {"QUORVAN_SIMULATED_PHONE", nullptr, false}};
  for (const auto& c : cases) {
    EnvVar camera("QUORVAN_SIMULATED_CAMERA", nullptr), phone("QUORVAN_SIMULATED_PHONE", nullptr);
    EnvVar set(c.var, c.value);
    const bool is_camera = std::string(c.var) == "QUORVAN_SIMULATED_CAMERA";
    auto cams = dev::discover_cameras();
    auto phones = dev::discover_phones();
    EXPECT_EQ(has_id(cams, "quorvan-simulated-camera"), is_camera && c.listed) << c.var;
    EXPECT_EQ(has_id(phones, "quorvan-simulated-phone"), !is_camera && c.listed) << c.var;
    if (!(!is_camera && c.listed)) {
      EXPECT_TRUE(phones.empty()) << "Linux has no phone of its own";
    }
  }
  EXPECT_EQ(dev::allow_phone_devices(), 0);
}

TEST(SimulatedDevices, CameraDeliversMovingPicturesOnTheHostClockAtTheAskedSize) {
  EnvVar camera("QUORVAN_SIMULATED_CAMERA", "1");
  struct Case {
    int w, h;
  };
  for (const Case c : {Case{640, 480}, Case{1280, 720}}) {
    sys::SerialQueue queue("com.quorvan.test-camera");
    std::mutex m;
    std::vector<std::int64_t> times;
    std::vector<std::uint32_t> checksums;
    int w = 0, h = 0;
    auto session = dev::open_video_session(dev::simulated::camera(),
                                           {.width = c.w, .height = c.h, .queue = &queue, .handler = [&](const auto& f) {
                                              std::lock_guard lock(m);
                                              EXPECT_TRUE(queue.is_current());
                                              w = f.image->width;
                                              h = f.image->height;
                                              times.push_back(f.pts.ns());
                                              std::uint32_t sum = 0;
                                              for (std::size_t i = 0; i < f.image->pixels.size(); i += 4097) sum += f.image->pixels[i];
                                              checksums.push_back(sum);
                                            }});
    ASSERT_TRUE(session.has_value());
    const std::int64_t before = sys::host_time_ns();
    (*session)->start_running();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(m);
      return times.size() >= 6;
    }));
    (*session)->stop_running();
    queue.sync([] {});
    std::lock_guard lock(m);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    EXPECT_GE(times.front(), before);
    EXPECT_LE(times.back(), sys::host_time_ns());
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]);
    EXPECT_NE(checksums[0], checksums[5]) << "the pattern moves";
    // Nothing arrives after the stop.
    const std::size_t count = times.size();
    m.unlock();
    std::this_thread::sleep_for(100ms);
    m.lock();
    EXPECT_EQ(times.size(), count);
  }
}

TEST(SimulatedDevices, LateFramesAreDroppedWhenTheSessionAsksForIt) {
  EnvVar camera("QUORVAN_SIMULATED_CAMERA", "1");
  for (bool discard : {true, false}) {
    sys::SerialQueue queue("com.quorvan.test-late");
    std::atomic<int> handled{0};
    // A handler far slower than the frame rate.
    auto session = dev::open_video_session(dev::simulated::camera(),
                                           {.width = 64, .height = 48, .always_discard_late_frames = discard,
                                            .queue = &queue, .handler = [&](const auto&) {
                                              std::this_thread::sleep_for(150ms);
                                              ++handled;
                                            }});
    ASSERT_TRUE(session.has_value());
    (*session)->start_running();
    std::this_thread::sleep_for(600ms);
    (*session)->stop_running();
    const std::size_t backlog = queue.pending();
    if (discard) {
      EXPECT_LE(backlog, 1u);
    } else {
      EXPECT_GE(backlog, 5u);
    }
    queue.sync([] {});
  }
}

TEST(SimulatedDevices, PhoneIsAbsentUnlessAsked) {
  EnvVar phone("QUORVAN_SIMULATED_PHONE", nullptr);
  sys::SerialQueue queue("com.quorvan.test-phone");
  auto session = dev::open_video_session(dev::simulated::phone(), {.queue = &queue, .handler = [](const auto&) {}});
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().step, dev::OpenStep::Input);
}

class Microphones : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pulse_available()) GTEST_SKIP() << "no PulseAudio server with the test_sine source";
  }
};

TEST_F(Microphones, TheSineSourceIsListedAndTheSinkMonitorIsNot) {
  auto mics = dev::discover_microphones();
  EXPECT_TRUE(has_id(mics, "test_sine"));
  EXPECT_FALSE(has_id(mics, "test_sink.monitor"));
  for (const auto& m : mics) {
    EXPECT_EQ(m.kind, dev::DeviceKind::Microphone);
    EXPECT_FALSE(m.name.empty());
  }
  // The server's default source here is the sine; a monitor would never be answered.
  auto def = dev::system_default_microphone();
  if (def) {
    EXPECT_TRUE(has_id(mics, def->unique_id));
  }
}

TEST_F(Microphones, SessionDeliversTheSineInContiguousBlocksOnTheHostClock) {
  sys::SerialQueue queue("com.quorvan.test-mic");
  std::mutex m;
  std::vector<quorvan::platform::media::AudioSampleBuffer> blocks;
  dev::Device sine;
  for (const auto& d : dev::discover_microphones())
    if (d.unique_id == "test_sine") sine = d;
  auto session = dev::open_audio_session(sine, {.queue = &queue, .handler = [&](const auto& b) {
                                                  std::lock_guard lock(m);
                                                  blocks.push_back(b);
                                                }});
  ASSERT_TRUE(session.has_value()) << session.error().message;
  const std::int64_t before = sys::host_time_ns();
  (*session)->start_running();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    std::int64_t frames = 0;
    for (auto& b : blocks) frames += b.frames;
    return frames >= 48000 / 2;
  }));
  (*session)->stop_running();
  queue.sync([] {});
  std::lock_guard lock(m);
  ASSERT_GE(blocks.size(), 2u);
  const auto& f = blocks.front().format;
  EXPECT_EQ(f.sample_rate, 48000);
  EXPECT_EQ(f.channels, 1u);
  EXPECT_TRUE(f.is_float);
  EXPECT_EQ(f.bits_per_channel, 32u);
  // The first block was captured before it arrived: by a real microphone moments before, by the sine
  // source (which renders up to 2 s at once) up to its block length before.
  EXPECT_GT(blocks.front().pts.ns(), before - 2'500'000'000LL);
  EXPECT_LT(blocks.front().pts.ns(), sys::host_time_ns());
  double sum = 0;
  std::int64_t count = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    EXPECT_EQ(b.buffer_count(), 1u);
    EXPECT_NEAR(b.duration.seconds(), b.frames / 48000.0, 1e-9);
    if (i > 0) {
      auto expected = blocks[i - 1].pts + blocks[i - 1].duration;
      EXPECT_NEAR(b.pts.seconds(), expected.seconds(), 0.0005) << "block " << i;
    }
    const float* s = reinterpret_cast<const float*>((*b.buffers)[0].data());
    for (std::int64_t k = 0; k < b.frames; ++k) sum += static_cast<double>(s[k]) * s[k];
    count += b.frames;
  }
  EXPECT_NEAR(std::sqrt(sum / static_cast<double>(count)), 0.35, 0.05);
}

TEST_F(Microphones, AnUnknownSourceCannotBeOpened) {
  sys::SerialQueue queue("com.quorvan.test-mic-missing");
  dev::Device ghost{"no-such-source", "Ghost", dev::DeviceKind::Microphone, "pulse", "no-such-source"};
  auto session = dev::open_audio_session(ghost, {.queue = &queue, .handler = [](const auto&) {}});
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().step, dev::OpenStep::Input);
}

TEST(CameraFrames, YuyvBecomesBgraWithOpaqueAlpha) {
  struct Case {
    std::uint8_t y, u, v;
    std::uint8_t b, g, r;
  };
  const Case cases[] = {
      {235, 128, 128, 255, 255, 255},  // white
      {16, 128, 128, 0, 0, 0},         // black
      {81, 90, 240, 0, 0, 255},        // red
      {145, 54, 34, 0, 255, 0},        // green
      {41, 240, 110, 255, 0, 0},       // blue
      {126, 128, 128, 128, 128, 128},  // mid grey
  };
  for (const auto& c : cases) {
    // Two rows of two pixels, the source rows padded to 8 bytes more than needed.
    const int stride = 2 * 2 + 8;
    std::vector<std::uint8_t> src(static_cast<std::size_t>(stride) * 2, 0);
    for (int row = 0; row < 2; ++row) {
      std::uint8_t* s = src.data() + row * stride;
      s[0] = c.y, s[1] = c.u, s[2] = c.y, s[3] = c.v;
    }
    quorvan::platform::media::PixelBuffer dst;
    dst.width = 2;
    dst.height = 2;
    dst.stride = 8;
    dst.pixels.assign(16, 7);
    dev::v4l2::yuyv_to_bgra(src.data(), stride, dst);
    for (int px = 0; px < 4; ++px) {
      const auto* p = dst.pixels.data() + 4 * px;
      EXPECT_NEAR(p[0], c.b, 2) << int(c.y) << "," << int(c.u) << "," << int(c.v);
      EXPECT_NEAR(p[1], c.g, 2) << int(c.y) << "," << int(c.u) << "," << int(c.v);
      EXPECT_NEAR(p[2], c.r, 2) << int(c.y) << "," << int(c.u) << "," << int(c.v);
      EXPECT_EQ(p[3], 255);
    }
  }
}

TEST(CameraFrames, OnlyCaptureNodesWithAReadableFormatAreCameras) {
  // Whatever this machine has: every listed V4L2 camera names its node and has a name.
  for (const auto& d : dev::v4l2::discover()) {
    EXPECT_EQ(d.backend, "v4l2");
    EXPECT_EQ(d.address.rfind("/dev/video", 0), 0u);
    EXPECT_FALSE(d.name.empty());
    EXPECT_FALSE(d.unique_id.empty());
  }
  dev::Device missing{"v4l2:none", "Missing", dev::DeviceKind::Camera, "v4l2", "/dev/video-quorvan-missing"};
  sys::SerialQueue queue("com.quorvan.test-v4l2");
  auto session = dev::open_video_session(missing, {.queue = &queue, .handler = [](const auto&) {}});
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().step, dev::OpenStep::Input);
}
