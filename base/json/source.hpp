#pragma once
// Where a codec reads from. The same codec reads a JSON value (file path, argument path) and a
// JSON text (text path) through one interface, so both paths apply the same rules:
//
//   Result<Token> next();            the pending value: a scalar whole, or the opening of an array/object
//   Result<bool> next_element();     inside the array just opened: true when another element is pending
//   Result<std::optional<std::string_view>> next_key();
//                                    inside the object just opened: the next member's key (its value is
//                                    then pending), or none after the last member
//   Result<void> skip();             drop the pending value
//   Result<void> skip_rest();        drop what remains of the array/object just opened by next()
//   Result<bool> take_null();        true (and consumed) when the pending value is null
//   Result<Value> take_value();      the pending value whole, as a JSON value
//   fail(message)                    an error at the current place: the message as is on a value, with
//                                    " at line {} column {}" on a text
//
// Views (keys, string tokens) stay valid until the next call on the source.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result.hpp"

namespace quorvan::json {

enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

// One value as a codec sees it. Array and Object mean the opening bracket has been read.
struct Token {
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string_view s;
};

// How a type error describes the value found (see describe(const Value&)).
std::string describe(const Token& t);

// ---- reading from a JSON value ----
class ValueSource {
 public:
  explicit ValueSource(const Value& root) : pending_(&root) {}

  Result<Token> next() {
    const Value& v = *pending_;
    Token t;
    switch (v.type()) {
      case Value::Type::Null: t.kind = Kind::Null; break;
      case Value::Type::Bool: t.kind = Kind::Bool; t.b = v.as_bool(); break;
      case Value::Type::UInt: t.kind = Kind::UInt; t.u = v.as_uint(); break;
      case Value::Type::Int: t.kind = Kind::Int; t.i = v.as_int(); break;
      case Value::Type::Float: t.kind = Kind::Float; t.d = v.as_float(); break;
      case Value::Type::String: t.kind = Kind::String; t.s = v.as_string(); break;
      case Value::Type::Array:
        t.kind = Kind::Array;
        frames_.push_back(Frame{&v, 0, {}});
        break;
      case Value::Type::Object:
        t.kind = Kind::Object;
        frames_.push_back(Frame{&v, 0, v.as_object().begin()});
        break;
    }
    return t;
  }

  Result<bool> next_element() {
    Frame& f = frames_.back();
    const Array& a = f.v->as_array();
    if (f.index < a.size()) {
      pending_ = &a[f.index++];
      return true;
    }
    frames_.pop_back();
    return false;
  }

  Result<std::optional<std::string_view>> next_key() {
    Frame& f = frames_.back();
    if (f.it != f.v->as_object().end()) {
      std::string_view key = f.it->first;
      pending_ = &f.it->second;
      ++f.it;
      return std::optional<std::string_view>(key);
    }
    frames_.pop_back();
    return std::optional<std::string_view>();
  }

  Result<void> skip() { return ok(); }
  Result<void> skip_rest() {
    frames_.pop_back();
    return ok();
  }
  Result<bool> take_null() { return pending_->is_null(); }
  Result<Value> take_value() { return *pending_; }
  std::unexpected<std::string> fail(std::string message) const { return std::unexpected(std::move(message)); }

 private:
  struct Frame {
    const Value* v;
    std::size_t index;
    Object::const_iterator it;
  };
  const Value* pending_;
  std::vector<Frame> frames_;
};

// ---- reading straight from a JSON text ----
// Syntax errors carry the system's messages; every error ends with " at line {} column {}", the
// column counting the bytes of the line up to and including the offending one.
class TextSource {
 public:
  explicit TextSource(std::string_view text, int max_depth = kMaxDepth);

  Result<Token> next();
  Result<bool> next_element();
  Result<std::optional<std::string_view>> next_key();
  Result<void> skip();
  Result<void> skip_rest();
  Result<bool> take_null();
  Result<Value> take_value();
  std::unexpected<std::string> fail(std::string_view message) const;
  // From here on a member given twice in one object fails take_value with "duplicate field `{key}`",
  // as the records do, instead of the later one replacing the earlier.
  void refuse_repeated_members() { refuse_repeated_ = true; }

  // After the root value: only white space may follow.
  Result<void> finish();

 private:
  template <bool Build>
  Result<void> parse_any(Value* out);
  Result<void> open(bool object);
  Result<void> number(Token& t);
  Result<std::string_view> string();  // after the opening quote
  Result<void> ident(std::string_view rest);
  void skip_ws();
  std::unexpected<std::string> fail_at(std::string_view message, const char* at) const;
  std::unexpected<std::string> peek_fail(std::string_view message) const;

  const char* begin_;
  const char* p_;
  const char* end_;
  int max_depth_;
  int depth_ = 0;
  bool refuse_repeated_ = false;
  // One entry per array/object opened by next() and not yet finished: whether it is an object,
  // and whether its first member is still to come.
  struct Frame {
    bool object;
    bool first;
  };
  std::vector<Frame> frames_;
  std::string scratch_;
};

}  // namespace quorvan::json
