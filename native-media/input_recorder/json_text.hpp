#pragma once
// The few JSON forms the recorder writes: compact arrays of flat records, and pretty objects and
// arrays of small nested ones. Member order is the order of the calls.
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvan::native_media::input_recorder {

// Appends JSON texts to a buffer. `pretty` puts one member per line, indented by two spaces.
class JsonText {
 public:
  explicit JsonText(bool pretty = false) : pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void string(std::string_view s);
  // Non-finite numbers are written as null: JSON has no form for them.
  void number(double d);
  void integer(std::int64_t i);
  void boolean(bool b);

  const std::string& text() const { return out_; }

 private:
  void before_value();
  void newline();

  bool pretty_;
  std::string out_;
  int depth_ = 0;
  bool first_ = true;        // no value yet at this level
  bool after_key_ = false;   // the next value follows a key
};

// `s` as a JSON string literal; invalid UTF-8 bytes become U+FFFD.
void append_quoted(std::string& out, std::string_view s);

}  // namespace quorvan::native_media::input_recorder
