// The device, webcam preview and microphone level commands through the command table, with the
// simulated camera and the PulseAudio sine source of the test run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "core/command_table.hpp"
#include "commands/devices.hpp"
#include "platform/devices/devices.hpp"
#include "platform/media/jpeg.hpp"
#include "support/env.hpp"

namespace core = quorvan::core;
namespace json = quorvan::json;
namespace devices = quorvan::commands::devices;
using namespace std::chrono_literals;

namespace {

using quorvan::testing::EnvVar;

class Commands : public ::testing::Test {
 protected:
  Commands() { quorvan::commands::register_devices_commands(table_); }
  void TearDown() override {
    call("stop_webcam_preview");
    call("stop_mic_level_monitor");
  }
  core::Answer call(const std::string& name, json::Value args = json::Object{}) {
    const auto* def = table_.find(name);
    if (!def) return quorvan::fail("no such command " + name);
    return def->invoke(core::Payload{std::move(args)}, states_);
  }
  std::string ok(const std::string& name, json::Value args = json::Object{}) {
    auto a = call(name, std::move(args));
    EXPECT_TRUE(a.has_value()) << name << ": " << (a ? "" : a.error());
    return a.value_or("<error>");
  }
  template <class F>
  bool eventually(F done, std::chrono::milliseconds limit = 8000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  core::CommandTable table_;
  core::States states_;
};

json::Value args(std::initializer_list<std::pair<const std::string, json::Value>> kv) { return json::Object(kv); }

bool sine_present() {
  for (const auto& d : quorvan::platform::devices::discover_microphones())
    if (d.unique_id == "test_sine") return true;
  return false;
}

std::vector<std::uint8_t> unbase64(const std::string& s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = val(c);
    if (v < 0) break;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

TEST_F(Commands, AllRunOnTheMainThread) {
  for (const char* name : {"get_cameras", "get_microphones", "get_mic_level", "is_webcam_preview_active",
                           "start_mic_level_monitor", "stop_mic_level_monitor", "start_webcam_preview",
                           "stop_webcam_preview", "get_webcam_preview_frame"}) {
    const auto* def = table_.find(name);
    ASSERT_NE(def, nullptr) << name;
    EXPECT_EQ(def->runs, core::Runs::Main) << name;
  }
  EXPECT_EQ(table_.names().size(), 9u);
}

TEST_F(Commands, CameraListShowsTheSimulatedCameraOnlyWhenAsked) {
  {
    EnvVar cam("QUORVAN_SIMULATED_CAMERA", "1");
    auto text = ok("get_cameras");
    EXPECT_NE(text.find(R"({"deviceId":"quorvan-simulated-camera","name":"Quorvan Simulated Camera","is_default":)"),
              std::string::npos)
        << text;
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_TRUE(parsed->is_array());
    ASSERT_FALSE(parsed->as_array().empty());
    EXPECT_TRUE(parsed->as_array()[0].find("is_default")->as_bool());
  }
  EnvVar cam("QUORVAN_SIMULATED_CAMERA", nullptr);
  EXPECT_EQ(ok("get_cameras").find("quorvan-simulated-camera"), std::string::npos);
}

TEST_F(Commands, MicrophoneListHasTheSineSourceButNoMonitor) {
  if (!sine_present()) GTEST_SKIP() << "no PulseAudio server with the test_sine source";
  auto text = ok("get_microphones");
  EXPECT_NE(text.find(R"("deviceId":"test_sine")"), std::string::npos) << text;
  EXPECT_EQ(text.find("monitor"), std::string::npos) << text;
  // The only microphone is the first entry and the default choice.
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->as_array().size(), 1u);
  EXPECT_TRUE(parsed->as_array()[0].find("is_default")->as_bool());
}

TEST_F(Commands, WithoutDevicesTheListsAreEmpty) {
  EnvVar cam("QUORVAN_SIMULATED_CAMERA", nullptr);
  EnvVar pulse("PULSE_SERVER", "unix:/nonexistent/quorvan-test/pulse");
  EXPECT_EQ(ok("get_microphones"), "[]");
  if (quorvan::platform::devices::discover_cameras().empty()) {
    EXPECT_EQ(ok("get_cameras"), "[]");
  }
  auto a = call("start_mic_level_monitor");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), "Failed to start mic level monitor (code -3)");
}

TEST_F(Commands, WebcamPreviewAnswersBase64JpegFrames) {
  EnvVar cam("QUORVAN_SIMULATED_CAMERA", "1");
  EXPECT_EQ(ok("get_webcam_preview_frame"), "null");
  EXPECT_EQ(ok("is_webcam_preview_active"), "false");
  EXPECT_EQ(ok("start_webcam_preview", args({{"deviceId", nullptr}})), "null");
  EXPECT_EQ(ok("start_webcam_preview"), "null");  // already active: nothing more happens
  EXPECT_EQ(ok("is_webcam_preview_active"), "true");
  std::string frame;
  ASSERT_TRUE(eventually([&] {
    frame = ok("get_webcam_preview_frame");
    return frame != "null";
  }));
  ASSERT_GE(frame.size(), 2u);
  ASSERT_EQ(frame.front(), '"');
  auto bytes = unbase64(frame.substr(1, frame.size() - 2));
  auto img = quorvan::platform::media::decode_jpeg(bytes.data(), bytes.size());
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 640);
  EXPECT_EQ(img->height, 480);
  EXPECT_EQ(ok("stop_webcam_preview"), "null");
  EXPECT_EQ(ok("is_webcam_preview_active"), "false");
  EXPECT_EQ(ok("get_webcam_preview_frame"), "null");
  EXPECT_EQ(ok("stop_webcam_preview"), "null");  // stopping again is fine
}

TEST_F(Commands, PreviewArgumentsAreOptionalTexts) {
  EnvVar cam("QUORVAN_SIMULATED_CAMERA", nullptr);
  auto wrong = call("start_webcam_preview", args({{"deviceId", 5}}));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().find("invalid args `deviceId` for command `start_webcam_preview`"), std::string::npos)
      << wrong.error();
  if (quorvan::platform::devices::discover_cameras().empty()) {
    auto none = call("start_webcam_preview", args({{"deviceId", "whatever"}}));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "Failed to start webcam preview");
  }
  // An id holding a NUL counts as none: the first listed camera starts.
  EnvVar on("QUORVAN_SIMULATED_CAMERA", "1");
  EXPECT_EQ(ok("start_webcam_preview", args({{"deviceId", std::string("quorvan\0x", 9)}})), "null");
  EXPECT_EQ(ok("is_webcam_preview_active"), "true");
}

TEST_F(Commands, MicLevelRisesWithTheSineAndFallsBackToZero) {
  if (!sine_present()) GTEST_SKIP() << "no PulseAudio server with the test_sine source";
  EXPECT_EQ(ok("get_mic_level"), "0.0");
  EXPECT_EQ(ok("start_mic_level_monitor", args({{"deviceId", "test_sine"}})), "null");
  EXPECT_EQ(ok("start_mic_level_monitor"), "null");
  double level = 0;
  ASSERT_TRUE(eventually([&] {
    auto v = json::parse(ok("get_mic_level"));
    level = v && v->is_number() ? v->as_number() : 0;
    return std::fabs(level - 0.354) < 0.03;
  })) << level;
  EXPECT_EQ(ok("stop_mic_level_monitor"), "null");
  EXPECT_EQ(ok("get_mic_level"), "0.0");
}

TEST(DevicesText, Base64PadsToWholeGroups) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                        {"\xff\xfe\xfd", "//79"}, {"\xfb\xef", "++8="}};
  for (const auto& c : cases) {
    auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size());
    EXPECT_EQ(devices::base64(bytes), c.out) << c.in;
  }
}

TEST(DevicesText, LevelIsTheShortestNumberOfItsFloat) {
  struct Case {
    float level;
    std::string text;
  };
  const Case cases[] = {{0.0f, "0.0"},        {0.4f, "0.4"},          {0.64f, "0.64"},         {0.784f, "0.784"},
                        {1.0f, "1.0"},        {1e-7f, "1e-7"},        {0.35355338f, "0.35355338"},
                        {NAN, "null"},        {INFINITY, "null"}};
  for (const auto& c : cases) EXPECT_EQ(json::write_compact(devices::float32_value(c.level)), c.text) << c.level;
}

TEST(CoreCapture, PhoneSourcesComeFromTheListedPhones) {
  {
    EnvVar phone("QUORVAN_SIMULATED_PHONE", "1");
    auto sources = quorvan::commands::devices::get_iphone_sources();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].id, "iphone:quorvan-simulated-phone");
    EXPECT_EQ(sources[0].name, "Quorvan Simulated Phone");
  }
  EnvVar phone("QUORVAN_SIMULATED_PHONE", nullptr);
  EXPECT_TRUE(quorvan::commands::devices::get_iphone_sources().empty());
}

TEST(CoreCapture, NativeTextsAreReadUpToTheirEndWithInvalidBytesReplaced) {
  namespace av = quorvan::commands::devices;
  struct Case {
    std::string field;
    std::string text;
  };
  const Case cases[] = {
      {std::string("Cam\0junk", 8), "Cam"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"cut \xC3", "cut \xEF\xBF\xBD"},             // a character cut at the field's end
      {"\xFF" "a", "\xEF\xBF\xBD" "a"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate is not text
  };
  for (const auto& c : cases) {
    char field[256] = {};
    std::copy(c.field.begin(), c.field.end(), field);
    EXPECT_EQ(av::device_text(std::string_view(field, sizeof field)), c.text);
  }
  // A field without its NUL is read to its end.
  char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(av::device_text(std::string_view(full, sizeof full)), "abcd");
  EXPECT_EQ(av::device_id_or_none(std::string("a\0b", 3)), std::nullopt);
  EXPECT_EQ(av::device_id_or_none(std::string("cam-1")), "cam-1");
  EXPECT_EQ(av::device_id_or_none(std::nullopt), std::nullopt);
}
