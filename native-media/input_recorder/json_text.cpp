#include "native-media/input_recorder/json_text.hpp"

#include <charconv>
#include <cmath>

#include "platform/system/utf8.hpp"

namespace quorvan::native_media::input_recorder {

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
      ++i;
      continue;
    }
    const std::size_t len = platform::system::utf8_sequence(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  out.push_back('"');
}

void JsonText::newline() {
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void JsonText::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!first_) out_.push_back(',');
  first_ = false;
  if (pretty_) newline();
}

void JsonText::begin_object() {
  before_value();
  out_.push_back('{');
  ++depth_;
  first_ = true;
}

void JsonText::end_object() {
  --depth_;
  if (pretty_ && !first_) newline();
  out_.push_back('}');
  first_ = false;
}

void JsonText::begin_array() {
  before_value();
  out_.push_back('[');
  ++depth_;
  first_ = true;
}

void JsonText::end_array() {
  --depth_;
  if (pretty_ && !first_) newline();
  out_.push_back(']');
  first_ = false;
}

void JsonText::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void JsonText::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void JsonText::number(double d) {
  before_value();
  if (!std::isfinite(d)) {
    out_ += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out_.append(buf, r.ptr);
}

void JsonText::integer(std::int64_t i) {
  before_value();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void JsonText::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

}  // namespace quorvan::native_media::input_recorder
