// The input recorder against real files and, for the cursor sampling, a private X server moved by
// xdotool. Every case runs in a process of its own, so the recorder starts fresh each time.
#include "native-media/input_recorder/input_recorder.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "display/x_server.hpp"
#include "support/recording.hpp"
#include "native-media/input_recorder/cursor_table.hpp"
#include "native-media/input_recorder/records.hpp"
#include "native-media/pause/pause_flag.hpp"

namespace ir = quorvan::native_media::input_recorder;
namespace json = quorvan::json;
using namespace quorvan::testing;
using namespace std::chrono_literals;

using namespace quorvan::native_media::input_recorder;
using quorvan::native_media::pause::rc_exchange_paused;
using quorvan::native_media::pause::rc_is_paused;
namespace {

// A start's outcome as the number the coordinator's log line shows (0: started).
int code(const ir::Status& s) { return s ? 0 : std::to_underlying(s.error()); }

const json::Array& array_of(const std::optional<json::Value>& v) {
  static const json::Array empty;
  return v && v->is_array() ? v->as_array() : empty;
}

// Pauses the flag for the scope (the flag is process-wide).
struct PausedScope {
  PausedScope() { rc_exchange_paused(true); }
  ~PausedScope() { rc_exchange_paused(false); }
};

// ---- files and records, no display needed ----

TEST(InputRecorderFiles, RecordsClicksAndKeysWithTheirDefaults) {
  TempDir tmp;
  const auto dir = tmp.path() / "cursor";
  ASSERT_EQ(code(ir_start_recording(dir)), 0);
  EXPECT_TRUE(ir_is_recording());
  ir_record_mouse_click(std::nullopt, std::nullopt, 10.5, 20.25, 1.5, 1700000000123);
  ir_record_mouse_click("right", "mouseUp", -3, 4, 2.75, 1700000000124);
  ir_record_keystroke_v2(std::nullopt, std::nullopt, false, 3.0, 1700000000125, false, false, false, false);
  ir_record_keystroke_v2("a", "keyUp", true, 4.5, 1700000000126, true, true, true, true);
  ir_record_keystroke_v2("Return", "keyDown", false, 5, 1700000000127, false, true, false, true);
  ASSERT_TRUE(ir_stop_recording());
  EXPECT_FALSE(ir_is_recording());

  const auto clicks = array_of(read_json(dir / "mouseclicks.json"));
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(str(clicks[0], "type"), "mouseDown");
  EXPECT_EQ(str(clicks[0], "button"), "left");
  EXPECT_EQ(num(clicks[0], "x"), 10.5);
  EXPECT_EQ(num(clicks[0], "y"), 20.25);
  EXPECT_EQ(num(clicks[0], "processTimeMs"), 1.5);
  ASSERT_NE(clicks[0].find("unixTimeMs"), nullptr);
  EXPECT_TRUE(clicks[0].find("unixTimeMs")->is_integer());
  EXPECT_EQ(clicks[0].find("unixTimeMs")->as_number(), 1700000000123.0);
  EXPECT_EQ(str(clicks[1], "type"), "mouseUp");
  EXPECT_EQ(str(clicks[1], "button"), "right");
  EXPECT_EQ(num(clicks[1], "x"), -3);

  const auto keys = array_of(read_json(dir / "keystrokes.json"));
  ASSERT_EQ(keys.size(), 3u);
  struct Want {
    std::string type, character;
    std::vector<std::string> modifiers;
    bool repeat;
  };
  const Want want[] = {
      {"keyDown", "", {}, false},
      {"keyUp", "a", {"command", "control", "option", "shift"}, true},
      {"keyDown", "Return", {"control", "shift"}, false},
  };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(str(keys[i], "type"), want[i].type);
    EXPECT_EQ(str(keys[i], "character"), want[i].character);
    const json::Value* mods = keys[i].find("activeModifiers");
    ASSERT_TRUE(mods && mods->is_array());
    std::vector<std::string> got;
    for (const auto& m : mods->as_array()) got.push_back(m.as_string());
    EXPECT_EQ(got, want[i].modifiers);
    ASSERT_NE(keys[i].find("isARepeat"), nullptr);
    EXPECT_EQ(keys[i].find("isARepeat")->as_bool(), want[i].repeat);
  }

  // No polling ran: no moves, and bounds of four zeros.
  EXPECT_EQ(read_text(dir / "mousemoves.json"), "[]");
  const auto bounds = read_json(dir / "recording_bounds.json");
  ASSERT_TRUE(bounds && bounds->is_object());
  for (const char* k : {"x", "y", "width", "height"}) EXPECT_EQ(num(*bounds, k), 0.0) << k;
  EXPECT_NE(read_text(dir / "recording_bounds.json").find('\n'), std::string::npos) << "pretty-printed";
  EXPECT_TRUE(std::filesystem::is_directory(dir / "cursors"));
}

TEST(InputRecorderFiles, ListsAreCompactAndEmptyListsWriteEmptyArrays) {
  TempDir tmp;
  ASSERT_EQ(code(ir_start_recording(tmp.path())), 0);
  ir_record_keystroke_v2("x", "keyDown", false, 1, 2, false, false, false, false);
  ASSERT_TRUE(ir_stop_recording());
  EXPECT_EQ(read_text(tmp.path() / "mouseclicks.json"), "[]");
  const std::string keys = read_text(tmp.path() / "keystrokes.json");
  EXPECT_EQ(keys.find(' '), std::string::npos) << keys;
  EXPECT_EQ(keys.find('\n'), std::string::npos) << keys;
}

TEST(InputRecorderFiles, CursorDirectoryIsPrivate) {
  TempDir tmp;
  const auto existing = tmp.path() / "project" / "cursor";
  std::filesystem::create_directories(existing);
  ::chmod(existing.c_str(), 0755);
  const mode_t old_umask = ::umask(0);  // the most permissive umask: the modes must not depend on it
  ASSERT_EQ(code(ir_start_recording(existing)), 0);
  ir_record_keystroke_v2("p", "keyDown", false, 1, 2, false, false, false, false);
  ASSERT_TRUE(ir_stop_recording());
  ::umask(old_umask);
  EXPECT_EQ(file_mode(existing), 0700u);
  EXPECT_EQ(file_mode(existing / "cursors"), 0700u);
  for (const char* f : {"mousemoves.json", "mouseclicks.json", "keystrokes.json", "recording_bounds.json", "cursors.json"}) {
    EXPECT_EQ(file_mode(existing / f), 0600u) << f;
  }
  // Nothing but the five files and the empty subfolder is left behind (no temporary files).
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(existing)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 6u);
}

TEST(InputRecorderFiles, NewDirectoryWithParentsIsMadePrivate) {
  TempDir tmp;
  const auto dir = tmp.path() / "a" / "b" / "cursor";
  ASSERT_EQ(code(ir_start_recording(dir)), 0);
  EXPECT_EQ(file_mode(dir), 0700u);
  ASSERT_TRUE(ir_stop_recording());
}

TEST(InputRecorderFiles, TypedCharactersNeverReachTheLog) {
  setenv("QUORVAN_LOG", "trace", 1);  // before the recorder's logger exists
  TempDir tmp;
  const auto log_path = tmp.path() / "stderr.txt";
  const int saved = dup(2);
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, 2);
  ::close(fd);
  const auto dir = tmp.path() / "cursor";
  const int start = code(ir_start_recording(dir));
  ir_record_keystroke_v2("Zq7#secret", "keyDown", false, 1, 2, false, false, false, false);
  const bool stop = ir_stop_recording();
  fflush(stderr);
  dup2(saved, 2);
  ::close(saved);
  ASSERT_EQ(start, 0);
  ASSERT_TRUE(stop);
  const std::string logged = read_text(log_path);
  EXPECT_NE(logged.find("[InputRecorder] Stopped recording. Stats: 0 moves, 0 clicks, 1 keystrokes"), std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("Zq7#secret"), std::string::npos) << logged;
  EXPECT_NE(read_text(dir / "keystrokes.json").find("Zq7#secret"), std::string::npos);
}

TEST(InputRecorderFiles, RecordsWhilePausedOrAfterStopAreDropped) {
  TempDir tmp;
  ASSERT_EQ(code(ir_start_recording(tmp.path())), 0);
  ir_record_mouse_click("left", "mouseDown", 1, 1, 1, 1);
  {
    PausedScope paused;
    ir_record_mouse_click("left", "mouseDown", 2, 2, 2, 2);
    ir_record_keystroke_v2("k", "keyDown", false, 2, 2, false, false, false, false);
  }
  ir_record_mouse_click("left", "mouseUp", 3, 3, 3, 3);
  ASSERT_TRUE(ir_stop_recording());
  ir_record_mouse_click("left", "mouseDown", 4, 4, 4, 4);
  const auto clicks = array_of(read_json(tmp.path() / "mouseclicks.json"));
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(num(clicks[0], "x"), 1);
  EXPECT_EQ(num(clicks[1], "x"), 3);
  EXPECT_EQ(read_text(tmp.path() / "keystrokes.json"), "[]");
}

TEST(InputRecorderFiles, NonFiniteCoordinatesStillGiveValidJson) {
  TempDir tmp;
  ASSERT_EQ(code(ir_start_recording(tmp.path())), 0);
  ir_record_mouse_click("left", "mouseDown", std::nan(""), INFINITY, 1, 1);
  ir_record_keystroke_v2("\"quote\\ and \x01 control", "keyDown", false, 1, 1, false, false, false, false);
  ASSERT_TRUE(ir_stop_recording());
  const auto clicks = read_json(tmp.path() / "mouseclicks.json");
  ASSERT_TRUE(clicks.has_value()) << read_text(tmp.path() / "mouseclicks.json");
  EXPECT_TRUE(clicks->as_array()[0].find("x")->is_null());
  const auto keys = read_json(tmp.path() / "keystrokes.json");
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(str(keys->as_array()[0], "character"), "\"quote\\ and \x01 control");
}

TEST(InputRecorderFiles, RefusalsAnswerTheirCodes) {
  TempDir tmp;
  const auto file = tmp.path() / "plain-file";
  { std::ofstream(file) << "x"; }
  EXPECT_FALSE(ir_stop_recording()) << "not recording";
  EXPECT_EQ(code(ir_start_polling(0, 0, 0, 100, 100)), -2) << "polling before recording";
  // The sampling's own failures further on: the pointer cannot be watched, the sampler cannot start.
  EXPECT_EQ(std::to_underlying(Error::NoPointer), -4);
  EXPECT_EQ(std::to_underlying(Error::SamplerFailed), -5);
  EXPECT_FALSE(ir_is_polling());
  EXPECT_EQ(code(ir_start_recording({})), -2);
  EXPECT_EQ(code(ir_start_recording((file / "cursor"))), -3);
  EXPECT_FALSE(ir_is_recording());
  ASSERT_EQ(code(ir_start_recording(tmp.path())), 0);
  EXPECT_EQ(code(ir_start_recording(tmp.path())), -1);
  ASSERT_TRUE(ir_stop_recording());
  // A second stop answers -1 and rewrites nothing.
  std::filesystem::remove(tmp.path() / "mousemoves.json");
  EXPECT_FALSE(ir_stop_recording());
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "mousemoves.json"));
}

TEST(InputRecorderFiles, CursorMetadataFollowsTheTableAndTheShippedCatalogue) {
  TempDir tmp;
  ir_save_cursor_metadata({});  // logs only
  ir_save_cursor_metadata(tmp.path());
  const std::string text = read_text(tmp.path() / "cursors.json");
  EXPECT_NE(text.find('\n'), std::string::npos) << "pretty-printed";
  const auto entries = array_of(read_json(tmp.path() / "cursors.json"));
  const auto catalogue = read_json(std::filesystem::path(QUORVAN_SOURCE_DIR) / "resources/cursors/catalog.json");
  ASSERT_EQ(entries.size(), ir::kCursorTable.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(ir::kCursorTable[i].id);
    const auto& e = entries[i];
    EXPECT_EQ(str(e, "id"), ir::kCursorTable[i].id);
    ASSERT_NE(e.find("systemCursor"), nullptr);
    EXPECT_TRUE(e.find("systemCursor")->as_bool());
    const json::Value* shipped = nullptr;
    for (const auto& c : array_of(catalogue)) {
      if (str(c, "id") == ir::kCursorTable[i].id) shipped = &c;
    }
    ASSERT_NE(shipped, nullptr);
    EXPECT_EQ(json::write_compact(*e.find("hotSpot")), json::write_compact(*shipped->find("hotSpot")));
    EXPECT_EQ(json::write_compact(*e.find("standardSize")), json::write_compact(*shipped->find("standardSize")));
  }
}

// An older take's cursor folder, as the recorder wrote it before its files had record types.
const std::filesystem::path kOldTake = std::filesystem::path(QUORVAN_SOURCE_DIR) / "tests/native-media/input_recorder/old-take";

// The clicks and keys that made the older take's files: defaults, fractions, far and non-finite
// positions, texts that need escapes or are not UTF-8, every modifier, a type the readers skip.
void record_the_old_takes_clicks_and_keys() {
  ir_record_mouse_click(std::nullopt, std::nullopt, 960, 540, 1234.5678, 1700000000123);
  ir_record_mouse_click("right", "mouseUp", 161.25, 91.5, 2000.0001, 1700000000200);
  ir_record_mouse_click("left", "mouseDown", 0.5, 0.25, 3000, 1700000000300);
  ir_record_mouse_click("left", "mouseDown", -50, 2000, 1e-7, -5);
  ir_record_mouse_click("middle", "mouseMoved", 1, 2, 3, 4);
  ir_record_mouse_click("left", "mouseUp", 1e20, 123456789.125, 4e15, INT64_MAX);
  ir_record_mouse_click("left", "mouseDown", std::nan(""), INFINITY, 5000, 1700000000500);
  ir_record_keystroke_v2(std::nullopt, std::nullopt, false, 10, 1, false, false, false, false);
  ir_record_keystroke_v2("A", "keyDown", false, 100.25, 1700000001000, false, false, false, true);
  ir_record_keystroke_v2("\"", "keyUp", true, 200.5, 1700000001001, true, false, true, false);
  ir_record_keystroke_v2("\xe2\x86\x90", "keyDown", false, 300, 1700000001002, false, true, false, false);
  ir_record_keystroke_v2("\xc3\xa9\x01\\/", "keypress", false, 400.125, 1700000001003, false, false, false, false);
  ir_record_keystroke_v2("bad\xff\xfe" "bytes", "keyDown", false, 500, 1700000001004, false, false, false, false);
  ir_record_keystroke_v2("Return", "keyDown", false, 600, 1700000001005, true, true, true, true);
  ir_record_keystroke_v2(std::nullopt, "keyUp", false, 700, 1700000001006, true, false, false, false);
  ir_record_keystroke_v2("x", "weird", false, 800, 1700000001007, false, false, false, false);
}

TEST(InputRecorderFiles, ClicksAndKeysAreWrittenAsAnOlderTakeHasThem) {
  TempDir tmp;
  ASSERT_EQ(code(ir_start_recording(tmp.path())), 0);
  record_the_old_takes_clicks_and_keys();
  ASSERT_TRUE(ir_stop_recording());
  for (const char* f : {"mouseclicks.json", "keystrokes.json"}) {
    EXPECT_EQ(read_text(tmp.path() / f), read_text(kOldTake / "cursor" / f)) << f;
  }
}

// Every file of the older take read into its records and written again gives its bytes back: the
// records hold every key, and write each number and text in the form the files have.
template <class R>
std::string rewritten_list(const std::filesystem::path& file) {
  const auto v = read_json(file);
  std::vector<R> records;
  for (const auto& e : array_of(v)) records.push_back(json::from_value_loosely<R>(e));
  EXPECT_EQ(records.size(), array_of(v).size()) << file;
  return file.filename() == "cursors.json" ? json::to_pretty(records) : json::to_compact(records);
}

TEST(InputRecorderFiles, RecordsOfAnOlderTakeWriteItsFilesBack) {
  const auto dir = kOldTake / "cursor";
  EXPECT_EQ(rewritten_list<MouseMoveRecord>(dir / "mousemoves.json"), read_text(dir / "mousemoves.json"));
  // A non-finite position was written as null, which reads as the reader's default position.
  std::string clicks = read_text(dir / "mouseclicks.json");
  const std::string null_position = R"("x":null,"y":null)";
  ASSERT_NE(clicks.find(null_position), std::string::npos);
  clicks.replace(clicks.find(null_position), null_position.size(), R"("x":0.5,"y":0.5)");
  EXPECT_EQ(rewritten_list<MouseClickRecord>(dir / "mouseclicks.json"), clicks);
  EXPECT_EQ(rewritten_list<KeystrokeRecord>(dir / "keystrokes.json"), read_text(dir / "keystrokes.json"));
  EXPECT_EQ(rewritten_list<CursorMetadataEntry>(dir / "cursors.json"), read_text(dir / "cursors.json"));
  auto bounds = json::from_text<RecordingBounds>(read_text(dir / "recording_bounds.json"));
  ASSERT_TRUE(bounds) << bounds.error();
  EXPECT_EQ(*bounds, (RecordingBounds{160, 90, 1600, 900}));
  EXPECT_EQ(json::to_pretty(*bounds), read_text(dir / "recording_bounds.json"));
  // The dragged sample keeps its button; the others have none.
  const auto moves = array_of(read_json(dir / "mousemoves.json"));
  ASSERT_EQ(moves.size(), 5u);
  EXPECT_EQ(json::from_value_loosely<MouseMoveRecord>(moves[2]).button, "left");
  EXPECT_EQ(json::from_value_loosely<MouseMoveRecord>(moves[0]).button, std::nullopt);
}

// What a reader takes from a record another program wrote: the table's defaults for what is absent or
// of another JSON type, the modifiers among the array's texts, nothing from a record that is no object.
TEST(InputRecorderFiles, LooseReadingTakesTheDefaultsOfTheFieldTables) {
  const auto key = [](std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return json::from_value_loosely<KeystrokeRecord>(v ? *v : json::Value());
  };
  const KeystrokeRecord none = key("7");
  EXPECT_EQ(none.type, "");
  EXPECT_EQ(none.character, std::nullopt);
  EXPECT_EQ(none.active_modifiers, Modifiers{});
  const KeystrokeRecord k = key(R"({"type":"keyUp","character":5,"processTimeMs":"9","recordingTimeMs":12,)"
                                R"("activeModifiers":["shift",3,"Command","option","shift"],"isARepeat":1,"extra":[]})");
  EXPECT_EQ(k.type, "keyUp");
  EXPECT_EQ(k.character, std::nullopt);
  EXPECT_EQ(k.process_time_ms, 0);
  EXPECT_EQ(k.recording_time_ms, 12);
  EXPECT_EQ(k.active_modifiers, (Modifiers{.command = false, .control = false, .option = true, .shift = true}));
  EXPECT_FALSE(k.is_a_repeat);
  EXPECT_EQ(key(R"({"activeModifiers":"shift","character":null})").active_modifiers, Modifiers{});

  const auto click = json::from_value_loosely<MouseClickRecord>(*json::parse(R"({"x":null,"y":3})"));
  EXPECT_EQ(click.x, 0.5);
  EXPECT_EQ(click.y, 3);
  const auto move = json::from_value_loosely<MouseMoveRecord>(*json::parse(R"({"cursorId":false,"x":-2})"));
  EXPECT_EQ(move.cursor_id, "arrow");
  EXPECT_EQ(move.x, -2);
  EXPECT_EQ(move.y, 0);
  // A time key read back is written back; none is left out.
  EXPECT_EQ(json::to_compact(json::from_value_loosely<MouseClickRecord>(*json::parse(R"({"recordingTimeMs":40})"))),
            R"({"type":"","x":0.5,"y":0.5,"button":"left","processTimeMs":0,"recordingTimeMs":40.0,"unixTimeMs":0})");
}

TEST(InputRecorderCursorNames, ToolkitNamesMapOntoThePublicKinds) {
  const std::pair<const char*, const char*> cases[] = {
      {"default", "arrow"},        {"left_ptr", "arrow"},
      {"pointer", "pointingHand"}, {"hand2", "pointingHand"},
      {"text", "iBeam"},           {"xterm", "iBeam"},
      {"vertical-text", "iBeamCursorForVerticalLayout"},
      {"crosshair", "crosshair"},  {"grabbing", "closedHand"},
      {"grab", "openHand"},        {"col-resize", "resizeLeftRight"},
      {"sb_v_double_arrow", "resizeUpDown"},
      {"w-resize", "resizeLeft"},  {"e-resize", "resizeRight"},
      {"n-resize", "resizeUp"},    {"s-resize", "resizeDown"},
      {"not-allowed", "operationNotAllowed"},
      {"alias", "dragLink"},       {"copy", "dragCopy"},
      {"context-menu", "contextualMenu"},
      // Kinds without a public counterpart, unknown and unnamed cursors record as the arrow.
      {"move", "arrow"},           {"help", "arrow"},
      {"progress", "arrow"},       {"nw-resize", "arrow"},
      {"Pointer", "arrow"},        {"", "arrow"},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(ir::cursor_id_for_name(name), id) << name;
  // Every answer is one of the public rows.
  for (const auto& [name, id] : cases) {
    bool is_public = false;
    for (std::size_t i = 0; i < ir::kPublicCursorCount; ++i) is_public |= ir::kCursorTable[i].id == id;
    EXPECT_TRUE(is_public) << id;
  }
}

// ---- cursor sampling on a private X server ----

class InputRecorderSampling : public ::testing::Test {
 protected:
  void SetUp() override {
    X_TEST_SETUP();
    if (!have_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    ASSERT_TRUE(move_pointer(5, 5));
  }

  static std::vector<json::Value> moves(const std::filesystem::path& dir) {
    return array_of(read_json(dir / "mousemoves.json"));
  }
};

// True when the moves pass through every point of `path` (bottom-left-origin) in this order.
bool follows_path(const std::vector<json::Value>& moves, const std::vector<std::pair<double, double>>& path) {
  std::size_t next = 0;
  for (const auto& m : moves) {
    if (next < path.size() && num(m, "x") == path[next].first && num(m, "y") == path[next].second) ++next;
  }
  return next == path.size();
}

TEST_F(InputRecorderSampling, MovesFollowThePointerInTheBottomLeftOriginSystem) {
  TempDir tmp;
  ASSERT_EQ(code(ir_start_recording(tmp.path())), 0);
  ASSERT_EQ(code(ir_start_polling(0, 0, 0, 1920, 1080)), 0);
  EXPECT_TRUE(ir_is_polling());
  EXPECT_EQ(code(ir_start_polling(0, 1, 2, 3, 4)), -1) << "second polling run";
  std::this_thread::sleep_for(150ms);
  const std::vector<std::pair<int, int>> screen_path{{100, 100}, {400, 250}, {1200, 700}, {1919, 1079}};
  for (auto [x, y] : screen_path) {
    ASSERT_TRUE(move_pointer(x, y));
    std::this_thread::sleep_for(150ms);
  }
  const std::int64_t start_ns = ir_get_start_time_ns();
  ir_stop_polling();
  EXPECT_FALSE(ir_is_polling());
  ASSERT_TRUE(ir_stop_recording());
  EXPECT_GT(start_ns, 0);

  const auto m = moves(tmp.path());
  ASSERT_FALSE(m.empty());
  // The first tick records wherever the pointer is.
  EXPECT_EQ(num(m[0], "x"), 5);
  EXPECT_EQ(num(m[0], "y"), 1075);
  std::vector<std::pair<double, double>> want;
  for (auto [x, y] : screen_path) want.emplace_back(x, 1080 - y);
  EXPECT_TRUE(follows_path(m, want)) << read_text(tmp.path() / "mousemoves.json");
  // A still pointer costs no records: a handful of samples, not one per tick.
  EXPECT_LT(m.size(), 20u);
  double last_ms = -1;
  for (const auto& s : m) {
    EXPECT_EQ(str(s, "type"), "mouseMoved");
    EXPECT_EQ(str(s, "cursorId"), "arrow");
    EXPECT_EQ(s.find("button"), nullptr);
    ASSERT_NE(s.find("activeModifiers"), nullptr);
    EXPECT_TRUE(s.find("activeModifiers")->as_array().empty());
    EXPECT_GE(num(s, "processTimeMs"), last_ms);
    last_ms = num(s, "processTimeMs");
    EXPECT_TRUE(s.find("unixTimeMs")->is_integer());
  }
  // The first bounds stay: the refused second polling run stored nothing.
  const auto b = read_json(tmp.path() / "recording_bounds.json");
  ASSERT_TRUE(b);
  EXPECT_EQ(num(*b, "width"), 1920);
  EXPECT_EQ(num(*b, "height"), 1080);
  // Whole numbers are written without a fraction, as the files have always been.
  const std::string text = read_text(tmp.path() / "recording_bounds.json");
  EXPECT_NE(text.find("1920"), std::string::npos) << text;
  EXPECT_EQ(text.find("1920.0"), std::string::npos) << text;
}

TEST_F(InputRecorderSampling, LeftButtonHeldGivesDraggedSamplesAndRightButtonDoesNot) {
  TempDir tmp;
  ASSERT_EQ(code(ir_start_recording(tmp.path())), 0);
  ASSERT_EQ(code(ir_start_polling(0, 0, 0, 1920, 1080)), 0);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(run_program({"xdotool", "mousedown", "1"}).exit_code, 0);
  ASSERT_TRUE(move_pointer(300, 300));
  std::this_thread::sleep_for(150ms);
  ASSERT_EQ(run_program({"xdotool", "mouseup", "1"}).exit_code, 0);
  ASSERT_EQ(run_program({"xdotool", "mousedown", "3"}).exit_code, 0);
  ASSERT_TRUE(move_pointer(600, 600));
  std::this_thread::sleep_for(150ms);
  ASSERT_EQ(run_program({"xdotool", "mouseup", "3"}).exit_code, 0);
  ir_stop_polling();
  ASSERT_TRUE(ir_stop_recording());

  bool saw_drag = false, saw_right = false;
  for (const auto& s : moves(tmp.path())) {
    if (num(s, "x") == 300 && num(s, "y") == 780) {
      saw_drag = true;
      EXPECT_EQ(str(s, "type"), "mouseDragged");
      EXPECT_EQ(str(s, "button"), "left");
    }
    if (num(s, "x") == 600 && num(s, "y") == 480) {
      saw_right = true;
      EXPECT_EQ(str(s, "type"), "mouseMoved");
      EXPECT_EQ(s.find("button"), nullptr);
    }
  }
  EXPECT_TRUE(saw_drag) << read_text(tmp.path() / "mousemoves.json");
  EXPECT_TRUE(saw_right) << read_text(tmp.path() / "mousemoves.json");
}

TEST_F(InputRecorderSampling, NothingIsSampledWhilePaused) {
  TempDir tmp;
  ASSERT_EQ(code(ir_start_recording(tmp.path())), 0);
  ASSERT_EQ(code(ir_start_polling(0, 0, 0, 1920, 1080)), 0);
  std::this_thread::sleep_for(100ms);
  {
    PausedScope paused;
    ASSERT_TRUE(move_pointer(250, 250));
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(move_pointer(260, 260));
    std::this_thread::sleep_for(150ms);
  }
  std::this_thread::sleep_for(150ms);
  ir_stop_polling();
  ASSERT_TRUE(ir_stop_recording());
  const auto m = moves(tmp.path());
  for (const auto& s : m) EXPECT_FALSE(num(s, "x") == 250) << "sampled while paused";
  // After the resume the first tick records the position that changed meanwhile.
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(num(m.back(), "x"), 260);
  EXPECT_EQ(num(m.back(), "y"), 820);
}

TEST_F(InputRecorderSampling, ACursorChangeWithoutMovementIsRecordedWithItsKind) {
  // A window whose cursor is named "pointer" (as a toolkit names its hand cursor) under the pointer.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
  xcb_font_t font = xcb_generate_id(c);
  xcb_open_font(c, font, 6, "cursor");
  xcb_cursor_t hand = xcb_generate_id(c);
  xcb_create_glyph_cursor(c, hand, font, font, 60, 61, 0, 0, 0, 0xffff, 0xffff, 0xffff);
  xcb_xfixes_set_cursor_name(c, hand, 7, "pointer");
  xcb_window_t win = xcb_generate_id(c);
  const std::uint32_t values[] = {screen->white_pixel, 1, hand};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 800, 100, 200, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_CURSOR, values);
  xcb_flush(c);

  TempDir tmp;
  ASSERT_EQ(code(ir_start_recording(tmp.path())), 0);
  ASSERT_TRUE(move_pointer(900, 200));
  ASSERT_EQ(code(ir_start_polling(0, 0, 0, 1920, 1080)), 0);
  std::this_thread::sleep_for(150ms);
  xcb_map_window(c, win);  // the cursor changes under a still pointer
  xcb_flush(c);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  std::this_thread::sleep_for(200ms);
  xcb_unmap_window(c, win);
  xcb_flush(c);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  std::this_thread::sleep_for(200ms);
  ir_stop_polling();
  ASSERT_TRUE(ir_stop_recording());
  xcb_disconnect(c);

  const auto m = moves(tmp.path());
  std::vector<std::string> kinds;
  for (const auto& s : m) {
    EXPECT_EQ(num(s, "x"), 900);
    EXPECT_EQ(num(s, "y"), 880);
    kinds.push_back(str(s, "cursorId"));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"arrow", "pointingHand", "arrow"}))
      << read_text(tmp.path() / "mousemoves.json");
}

TEST_F(InputRecorderSampling, AnUnknownDisplayCannotBeFollowed) {
  TempDir tmp;
  ASSERT_EQ(code(ir_start_recording(tmp.path())), 0);
  EXPECT_EQ(code(ir_start_polling(0x7fffffff, 0, 0, 10, 10)), -3);
  EXPECT_FALSE(ir_is_polling());
  ASSERT_TRUE(ir_stop_recording());
}

}  // namespace
