// The recording commands' own logic that needs no capture: the source identifier, the size
// conversion, the argument decoding of the start, and the answers without a recording.
#include "commands/recording.hpp"

#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "core/command_table.hpp"
#include "core/state.hpp"
#include "support/library_fixture.hpp"
#include "base/json/value.hpp"

namespace rec = quorvan::commands::recording;
namespace core = quorvan::core;
namespace json = quorvan::json;
using namespace quorvan::testing;

namespace {

template <class T>
std::string error_of(const quorvan::Result<T>& r) {
  return r ? std::string("<no error>") : r.error();
}

TEST(RecordingSourceId, ParsesEveryForm) {
  struct Case {
    const char* id;
    const char* type;
    std::uint32_t number;
    std::optional<std::string> device;
  };
  const Case cases[] = {
      {"screen:1:0", "screen", 1, std::nullopt},
      {"window:4242:0", "window", 4242, std::nullopt},
      {"area:7:0", "area", 7, std::nullopt},
      {"screen:+2:0", "screen", 2, std::nullopt},
      {"screen:4294967295:0", "screen", 4294967295u, std::nullopt},
      {"screen:3", "screen", 3, std::nullopt},
      {"screen:3:0:extra", "screen", 3, std::nullopt},
      {"foo:1:0", "foo", 1, std::nullopt},  // the type is screen capture's to refuse
      {"iphone:ABC:DEF", "iphone", 0, std::string("ABC:DEF")},
      {"iphone:", "iphone", 0, std::string("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = rec::parse_source_id(c.id);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->source_type, c.type);
    EXPECT_EQ(r->source_number, c.number);
    EXPECT_EQ(r->iphone_device_id, c.device);
  }
}

TEST(RecordingSourceId, RefusalsNameTheIdentifierOrTheReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"screen", "Invalid source ID format: screen"},
      {"", "Invalid source ID format: "},
      {"screen::0", "Invalid source ID number: cannot parse integer from empty string"},
      {"window:12a:0", "Invalid source ID number: invalid digit found in string"},
      {"screen:-1:0", "Invalid source ID number: invalid digit found in string"},
      {"screen:+:0", "Invalid source ID number: invalid digit found in string"},
      {"screen:++1:0", "Invalid source ID number: invalid digit found in string"},
      {"screen: 1:0", "Invalid source ID number: invalid digit found in string"},
      {"screen:4294967296:0", "Invalid source ID number: number too large to fit in target type"},
      {"screen:99999999999999999999999:0", "Invalid source ID number: number too large to fit in target type"},
  };
  for (const auto& [id, text] : cases) {
    auto r = rec::parse_source_id(id);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error(), text);
  }
}

TEST(RecordingSizes, FloatSizesSaturateIntoUnsigned32Bits) {
  const std::pair<double, std::uint32_t> cases[] = {
      {1920.0, 1920},        {1079.9, 1079},       {0.0, 0},
      {-5.0, 0},             {std::nan(""), 0},    {4294967295.0, 4294967295u},
      {1e12, 4294967295u},   {INFINITY, 4294967295u}, {-INFINITY, 0},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rec::saturating_u32(in), out) << in;
}

// Through the real command table: decoding happens before the body, which these calls never get past
// its first step (an identifier without a colon), so no recording starts.
class RecordingArguments : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    quorvan::commands::register_recording_commands(table_);
    states_.put(std::make_shared<core::RecorderState>());
    states_.put(std::make_shared<core::AppHandle>());  // the start tells the page through its events
  }
  quorvan::Result<std::string> call(const std::string& name, const std::string& args) {
    const core::CommandDef* def = table_.find(name);
    EXPECT_NE(def, nullptr) << name;
    if (!def) return quorvan::fail("no such command");
    auto v = json::parse(args);
    EXPECT_TRUE(v.has_value()) << args;
    return def->invoke(core::Payload(*v), states_);
  }
  core::CommandTable table_;
  core::States states_;
};

TEST_F(RecordingArguments, RegisteredOnTheirThreads) {
  const std::pair<const char*, core::Runs> cases[] = {
      {"start_multi_track_recording", core::Runs::Task},  {"stop_multi_track_recording", core::Runs::Task},
      {"pause_multi_track_recording", core::Runs::Main},  {"resume_multi_track_recording", core::Runs::Main},
      {"is_multi_track_recording", core::Runs::Main},     {"get_recording_elapsed_time", core::Runs::Main},
  };
  for (const auto& [name, runs] : cases) {
    const core::CommandDef* def = table_.find(name);
    ASSERT_NE(def, nullptr) << name;
    EXPECT_EQ(def->runs, runs) << name;
  }
  EXPECT_EQ(table_.size(), std::size(cases));
}

TEST_F(RecordingArguments, CropRectIsReadAsAnObjectOrAnArrayOfFour) {
  const std::string base = R"("sourceId":"nocolon","webcamEnabled":false,"micEnabled":false)";
  struct Case {
    std::string crop;
    bool decodes;
    std::string error_part;
  };
  const Case cases[] = {
      {R"("cropRect":{"x":1,"y":2,"width":3.5,"height":4})", true, ""},
      {R"("cropRect":[1,2,3.5,4])", true, ""},
      {R"("cropRect":null)", true, ""},
      {"", true, ""},
      {R"("cropRect":[1,2,3])", false, "invalid length 3"},
      {R"("cropRect":[1,2,3,"4"])", false, "expected f64"},
      {R"("cropRect":{"x":1,"y":2,"width":3})", false, "missing field `height`"},
      {R"("cropRect":"1,2,3,4")", false, "invalid args `cropRect`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crop);
    auto r = call("start_multi_track_recording", "{" + base + (c.crop.empty() ? "" : "," + c.crop) + "}");
    ASSERT_FALSE(r.has_value());
    if (c.decodes) {
      EXPECT_EQ(r.error(), "Invalid source ID format: nocolon");
    } else {
      EXPECT_NE(r.error().find("invalid args `cropRect` for command `start_multi_track_recording`"), std::string::npos)
          << r.error();
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
}

TEST_F(RecordingArguments, RequiredFlagsAreRequiredAndTheOptionalOnesAreNot) {
  auto missing = call("start_multi_track_recording", R"({"sourceId":"screen:1:0","micEnabled":false})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "invalid args `webcamEnabled` for command `start_multi_track_recording`: command "
            "start_multi_track_recording missing required key webcamEnabled");
  // No folder was made: the body never ran.
  EXPECT_FALSE(fs::exists(home_ / "Videos"));
  auto wrong = call("start_multi_track_recording",
                    R"({"sourceId":"nocolon","webcamEnabled":false,"micEnabled":false,"cursorEnabled":"yes"})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().find("invalid args `cursorEnabled`"), std::string::npos) << wrong.error();
}

TEST_F(RecordingArguments, ANulByteInTheSourceTypeFailsBeforeTheCoordinator) {
  auto r = call("start_multi_track_recording",
                R"({"sourceId":"scr\u0000een:1:0","webcamEnabled":false,"micEnabled":false})");
  EXPECT_EQ(error_of(r), "nul byte found in provided data at position: 3");
  EXPECT_EQ(error_of(call("is_multi_track_recording", "{}")), "<no error>");
  EXPECT_EQ(call("is_multi_track_recording", "{}").value_or("?"), "false");
}

TEST_F(RecordingArguments, AnswersWithoutARecording) {
  EXPECT_EQ(call("is_multi_track_recording", "{}").value_or("?"), "false");
  EXPECT_EQ(call("get_recording_elapsed_time", "{}").value_or("?"), "0.0");
  EXPECT_EQ(error_of(call("pause_multi_track_recording", "{}")), "rc_pause failed: code -1");
  EXPECT_EQ(error_of(call("resume_multi_track_recording", "{}")), "rc_resume failed: code -1");
  EXPECT_EQ(error_of(call("stop_multi_track_recording", "{}")), "No recording in progress");
}

}  // namespace
