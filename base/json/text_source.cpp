// The JSON text reader: one pass over the bytes, no recursion on the C++ stack (open arrays and
// objects are kept on a small explicit stack, bounded by the nesting limit).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/json/source.hpp"
#include "base/utf8.hpp"

namespace quorvan::json {

namespace {

constexpr bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where a member's value goes; a key given again replaces the earlier value.
Value* member_slot(Object& o, std::string_view key) {
  if (o.empty() || o.rbegin()->first < key) {
    return &o.emplace_hint(o.end(), std::string(key), Value())->second;
  }
  auto [it, fresh] = o.try_emplace(std::string(key));
  if (!fresh) it->second = Value();
  return &it->second;
}

constexpr std::string_view kControl = "control character (\\u0000-\\u001F) found while parsing a string";

}  // namespace

TextSource::TextSource(std::string_view text, int max_depth)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

void TextSource::skip_ws() {
  while (p_ < end_ && is_ws(*p_)) ++p_;
}

std::unexpected<std::string> TextSource::fail_at(std::string_view message, const char* at) const {
  if (at > end_) at = end_;
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(begin_, at, '\n'));
  const char* line_start = at;
  while (line_start > begin_ && line_start[-1] != '\n') --line_start;
  return std::unexpected(fmt::format("{} at line {} column {}", message, line, at - line_start));
}

std::unexpected<std::string> TextSource::fail(std::string_view message) const { return fail_at(message, p_); }

std::unexpected<std::string> TextSource::peek_fail(std::string_view message) const {
  if (p_ >= end_) return fail_at(message, end_);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(begin_, p_, '\n'));
  const char* line_start = p_;
  while (line_start > begin_ && line_start[-1] != '\n') --line_start;
  return std::unexpected(fmt::format("{} at line {} column {}", message, line, p_ - line_start + 1));
}

// An error about the byte at p_: its own line and column (a line feed found where something else
// was expected ends its line), or the end when there is no byte.
#define PEEK_FAIL(msg) return peek_fail(msg)

Result<void> TextSource::ident(std::string_view rest) {
  for (char c : rest) {
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_ != c) PEEK_FAIL("expected ident");
    ++p_;
  }
  return ok();
}

Result<void> TextSource::number(Token& t) {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
    if (p_ == end_) return fail("EOF while parsing a value");
  }
  const char* int_begin = p_;
  if (*p_ == '0') {
    ++p_;
    if (p_ < end_ && is_digit(*p_)) PEEK_FAIL("invalid number");
  } else if (is_digit(*p_)) {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    PEEK_FAIL("invalid number");
  }
  const char* int_end = p_;
  const char* frac_begin = p_;
  const char* frac_end = p_;
  bool is_float = false;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !is_digit(*p_)) PEEK_FAIL("invalid number");
    frac_begin = p_;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    frac_end = p_;
    is_float = true;
  }
  std::int64_t exponent = 0;
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    bool exp_negative = false;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
      exp_negative = *p_ == '-';
      ++p_;
    }
    if (p_ == end_ || !is_digit(*p_)) PEEK_FAIL("invalid number");
    while (p_ < end_ && is_digit(*p_)) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p_ - '0');
      ++p_;
    }
    if (exp_negative) exponent = -exponent;
    is_float = true;
  }

  if (!is_float) {
    std::uint64_t m = 0;
    bool fits = true;
    for (const char* q = int_begin; q < int_end; ++q) {
      const auto digit = static_cast<std::uint64_t>(*q - '0');
      if (m > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        fits = false;
        break;
      }
      m = m * 10 + digit;
    }
    if (fits && !negative) {
      t.kind = Kind::UInt;
      t.u = m;
      return ok();
    }
    // "-0" keeps its sign as a float; a negative integer beyond i64 becomes a float as well.
    constexpr std::uint64_t kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (fits && m != 0 && m <= kMinMagnitude) {
      t.kind = Kind::Int;
      t.i = m == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(m);
      return ok();
    }
  }

  double d = 0;
  auto r = std::from_chars(start, p_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Out of range either way: too large (refused) or too small (zero). Tell them apart by the
    // decimal exponent of the first significant digit.
    std::int64_t magnitude = -1;
    bool found = false;
    for (const char* q = int_begin; q < int_end; ++q) {
      if (*q != '0') {
        magnitude = (int_end - q - 1) + exponent;
        found = true;
        break;
      }
    }
    if (!found) {
      for (const char* q = frac_begin; q < frac_end; ++q) {
        if (*q != '0') {
          magnitude = -(q - frac_begin + 1) + exponent;
          found = true;
          break;
        }
      }
    }
    if (found && magnitude >= 0) return fail("number out of range");
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != p_) {
    return fail("invalid number");  // not reached: the grammar was checked above
  }
  if (!std::isfinite(d)) return fail("number out of range");
  t.kind = Kind::Float;
  t.d = d;
  return ok();
}

Result<std::string_view> TextSource::string() {
  const char* start = p_;
  // Most strings have no escapes: hand out a view of the text itself.
  for (;;) {
    if (p_ == end_) return fail("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      std::string_view s(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return s;
    }
    if (c == '\\') break;
    if (c < 0x20) PEEK_FAIL(kControl);
    if (c < 0x80) {
      ++p_;
      continue;
    }
    const int n = utf8_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
    if (n < 0) return fail_at("EOF while parsing a string", end_);
    if (n == 0) PEEK_FAIL("invalid unicode code point");
    p_ += n;
  }

  scratch_.assign(start, p_);
  for (;;) {
    if (p_ == end_) return fail("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return std::string_view(scratch_);
    }
    if (c < 0x20) PEEK_FAIL(kControl);
    if (c < 0x80 && c != '\\') {
      scratch_.push_back(static_cast<char>(c));
      ++p_;
      continue;
    }
    if (c >= 0x80) {
      const int n = utf8_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
      if (n < 0) return fail_at("EOF while parsing a string", end_);
      if (n == 0) PEEK_FAIL("invalid unicode code point");
      scratch_.append(p_, static_cast<std::size_t>(n));
      p_ += n;
      continue;
    }
    // An escape.
    ++p_;
    if (p_ == end_) return fail("EOF while parsing a string");
    const char e = *p_;
    switch (e) {
      case '"': scratch_.push_back('"'); ++p_; continue;
      case '\\': scratch_.push_back('\\'); ++p_; continue;
      case '/': scratch_.push_back('/'); ++p_; continue;
      case 'b': scratch_.push_back('\b'); ++p_; continue;
      case 'f': scratch_.push_back('\f'); ++p_; continue;
      case 'n': scratch_.push_back('\n'); ++p_; continue;
      case 'r': scratch_.push_back('\r'); ++p_; continue;
      case 't': scratch_.push_back('\t'); ++p_; continue;
      case 'u': break;
      default: PEEK_FAIL("invalid escape");
    }
    ++p_;
    auto hex4 = [&]() -> Result<std::uint32_t> {
      std::uint32_t n = 0;
      for (int i = 0; i < 4; ++i) {
        if (p_ == end_) return fail("EOF while parsing a string");
        const int h = hex_digit(*p_);
        if (h < 0) PEEK_FAIL("invalid escape");
        n = n * 16 + static_cast<std::uint32_t>(h);
        ++p_;
      }
      return n;
    };
    auto n1 = hex4();
    if (!n1) return std::unexpected(std::move(n1.error()));
    std::uint32_t cp = *n1;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A character beyond the basic plane: a second \u escape must follow with the low half.
      if (p_ == end_) return fail("EOF while parsing a string");
      if (*p_ != '\\') PEEK_FAIL("unexpected end of hex escape");
      ++p_;
      if (p_ == end_) return fail("EOF while parsing a string");
      if (*p_ != 'u') PEEK_FAIL("unexpected end of hex escape");
      ++p_;
      auto n2 = hex4();
      if (!n2) return std::unexpected(std::move(n2.error()));
      if (*n2 < 0xDC00 || *n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
      cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
      if (cp > 0x10FFFF) return fail("invalid unicode code point");  // cannot happen with two halves
    }
    append_utf8(scratch_, cp);
  }
}

Result<void> TextSource::open(bool object) {
  if (depth_ + 1 >= max_depth_) PEEK_FAIL("recursion limit exceeded");
  ++p_;
  ++depth_;
  frames_.push_back(Frame{object, true});
  return ok();
}

Result<Token> TextSource::next() {
  skip_ws();
  Token t;
  if (p_ == end_) return fail("EOF while parsing a value");
  switch (*p_) {
    case 'n': {
      ++p_;
      auto r = ident("ull");
      if (!r) return std::unexpected(std::move(r.error()));
      t.kind = Kind::Null;
      return t;
    }
    case 't': {
      ++p_;
      auto r = ident("rue");
      if (!r) return std::unexpected(std::move(r.error()));
      t.kind = Kind::Bool;
      t.b = true;
      return t;
    }
    case 'f': {
      ++p_;
      auto r = ident("alse");
      if (!r) return std::unexpected(std::move(r.error()));
      t.kind = Kind::Bool;
      t.b = false;
      return t;
    }
    case '"': {
      ++p_;
      auto s = string();
      if (!s) return std::unexpected(std::move(s.error()));
      t.kind = Kind::String;
      t.s = *s;
      return t;
    }
    case '[': {
      auto r = open(false);
      if (!r) return std::unexpected(std::move(r.error()));
      t.kind = Kind::Array;
      return t;
    }
    case '{': {
      auto r = open(true);
      if (!r) return std::unexpected(std::move(r.error()));
      t.kind = Kind::Object;
      return t;
    }
    default:
      if (*p_ == '-' || is_digit(*p_)) {
        auto r = number(t);
        if (!r) return std::unexpected(std::move(r.error()));
        return t;
      }
      PEEK_FAIL("expected value");
  }
}

Result<bool> TextSource::next_element() {
  Frame& f = frames_.back();
  skip_ws();
  if (p_ == end_) return fail("EOF while parsing a list");
  if (*p_ == ']') {
    ++p_;
    --depth_;
    frames_.pop_back();
    return false;
  }
  if (f.first) {
    f.first = false;
    return true;
  }
  if (*p_ != ',') PEEK_FAIL("expected `,` or `]`");
  ++p_;
  skip_ws();
  if (p_ == end_) return fail("EOF while parsing a value");
  if (*p_ == ']') PEEK_FAIL("trailing comma");
  return true;
}

Result<std::optional<std::string_view>> TextSource::next_key() {
  Frame& f = frames_.back();
  skip_ws();
  if (p_ == end_) return fail("EOF while parsing an object");
  if (*p_ == '}') {
    ++p_;
    --depth_;
    frames_.pop_back();
    return std::optional<std::string_view>();
  }
  if (f.first) {
    f.first = false;
  } else {
    if (*p_ != ',') PEEK_FAIL("expected `,` or `}`");
    ++p_;
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_ == '}') PEEK_FAIL("trailing comma");
  }
  if (*p_ != '"') PEEK_FAIL("key must be a string");
  ++p_;
  auto k = string();
  if (!k) return std::unexpected(std::move(k.error()));
  skip_ws();
  if (p_ == end_) return fail("EOF while parsing an object");
  if (*p_ != ':') PEEK_FAIL("expected `:`");
  ++p_;
  return std::optional<std::string_view>(*k);
}

template <bool Build>
Result<void> TextSource::parse_any(Value* out) {
  struct Open {
    Value* v;
    bool object;
  };
  std::vector<Open> stack;
  Value* slot = out;
  for (;;) {
    // One value (or the opening of an array/object) into *slot.
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing a value");
    const char c = *p_;
    bool just_opened = false;
    switch (c) {
      case '[':
      case '{': {
        if (depth_ + 1 >= max_depth_) PEEK_FAIL("recursion limit exceeded");
        ++p_;
        ++depth_;
        const bool object = c == '{';
        if constexpr (Build) *slot = object ? Value(Object{}) : Value(Array{});
        stack.push_back(Open{slot, object});
        just_opened = true;
        break;
      }
      case '"': {
        ++p_;
        auto s = string();
        if (!s) return std::unexpected(std::move(s.error()));
        if constexpr (Build) *slot = Value(std::string(*s));
        break;
      }
      case 'n':
      case 't':
      case 'f': {
        ++p_;
        auto r = ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
        if (!r) return r;
        if constexpr (Build) *slot = c == 'n' ? Value() : Value(c == 't');
        break;
      }
      default: {
        if (c != '-' && !is_digit(c)) PEEK_FAIL("expected value");
        Token t;
        auto r = number(t);
        if (!r) return r;
        if constexpr (Build) {
          if (t.kind == Kind::UInt) *slot = Value(t.u);
          else if (t.kind == Kind::Int) *slot = Value::integer(t.i);
          else *slot = Value(t.d);
        }
        break;
      }
    }
    // Move to the next slot: the first member of what was just opened, or the one after the value
    // just read; containers that end on the way are closed.
    for (;;) {
      if (stack.empty()) return ok();
      Open& top = stack.back();
      const char close = top.object ? '}' : ']';
      skip_ws();
      if (p_ == end_) return fail(top.object ? "EOF while parsing an object" : "EOF while parsing a list");
      if (*p_ == close) {
        ++p_;
        --depth_;
        stack.pop_back();
        just_opened = false;
        continue;
      }
      if (!just_opened) {
        if (*p_ != ',') PEEK_FAIL(top.object ? "expected `,` or `}`" : "expected `,` or `]`");
        ++p_;
        skip_ws();
        if (p_ == end_) return fail("EOF while parsing a value");
        if (*p_ == close) PEEK_FAIL("trailing comma");
      }
      if (top.object) {
        if (*p_ != '"') PEEK_FAIL("key must be a string");
        ++p_;
        auto k = string();
        if (!k) return std::unexpected(std::move(k.error()));
        skip_ws();
        if (p_ == end_) return fail("EOF while parsing an object");
        if (*p_ != ':') PEEK_FAIL("expected `:`");
        ++p_;
        if constexpr (Build) {
          if (refuse_repeated_ && top.v->as_object().contains(*k)) return fail(fmt::format("duplicate field `{}`", *k));
          slot = member_slot(top.v->as_object(), *k);
        }
      } else {
        if constexpr (Build) slot = &top.v->as_array().emplace_back();
      }
      break;
    }
  }
}

Result<void> TextSource::skip() { return parse_any<false>(nullptr); }

Result<void> TextSource::skip_rest() {
  const bool object = frames_.back().object;
  for (;;) {
    if (object) {
      auto k = next_key();
      if (!k) return std::unexpected(std::move(k.error()));
      if (!*k) return ok();
    } else {
      auto m = next_element();
      if (!m) return std::unexpected(std::move(m.error()));
      if (!*m) return ok();
    }
    auto s = skip();
    if (!s) return s;
  }
}

Result<bool> TextSource::take_null() {
  skip_ws();
  if (p_ < end_ && *p_ == 'n') {
    ++p_;
    auto r = ident("ull");
    if (!r) return std::unexpected(std::move(r.error()));
    return true;
  }
  return false;
}

Result<Value> TextSource::take_value() {
  Value v;
  auto r = parse_any<true>(&v);
  if (!r) return std::unexpected(std::move(r.error()));
  return v;
}

Result<void> TextSource::finish() {
  skip_ws();
  if (p_ != end_) PEEK_FAIL("trailing characters");
  return ok();
}

#undef PEEK_FAIL

}  // namespace quorvan::json
