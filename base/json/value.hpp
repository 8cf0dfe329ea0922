#pragma once
// The in-memory JSON value. Objects keep their members in ascending byte order of the keys;
// integers are kept apart from floats (a non-negative integer as u64, a negative one as i64).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace quorvan::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;  // std::string compares bytes as unsigned

struct Null {
  bool operator==(const Null&) const = default;
};

class Value {
 public:
  enum class Type { Null, Bool, UInt, Int, Float, String, Array, Object };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // A negative integer is held as Int, a non-negative one as UInt.
  Value(int i) { set_integer(i); }
  Value(long i) { set_integer(i); }
  Value(long long i) { set_integer(i); }
  Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}
  static Value integer(std::int64_t i);
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_integer() const { return type() == Type::UInt || type() == Type::Int; }
  bool is_number() const { return is_integer() || type() == Type::Float; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Accessors abort on the wrong type (an internal invariant); check type() first.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  // Any number as a double (integers converted to the nearest double).
  double as_number() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Object member lookup; nullptr when this is not an object or has no such key.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  bool operator==(const Value&) const = default;

 private:
  void set_integer(std::int64_t i) {
    if (i < 0) v_.emplace<std::int64_t>(i);
    else v_.emplace<std::uint64_t>(static_cast<std::uint64_t>(i));
  }

  std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

inline Value Value::integer(std::int64_t i) {
  Value v;
  v.set_integer(i);
  return v;
}

// ---- text -> value (the file path) ----
inline constexpr int kMaxDepth = 128;  // nesting of 128 levels (root = level 1) is refused

// Parses a whole JSON text. Errors read "{message} at line {} column {}" with the messages of the
// system ("EOF while parsing a value", "trailing characters", "recursion limit exceeded", ...).
// Integers that fit u64 (or i64 when negative) stay integers; any other number is a double.
Result<Value> parse(std::string_view text, int max_depth = kMaxDepth);
// The same, refusing a member given twice in any object of the text: "duplicate field `{key}` at line
// {} column {}", the records' own text (a command's arguments are read this way).
Result<Value> parse_unique_members(std::string_view text, int max_depth = kMaxDepth);

// Nesting depth of a value: a scalar is 0, an empty or flat array/object is 1.
int depth(const Value& v);

// ---- value -> text ----
std::string write_pretty(const Value& v);   // two-space indent, no final line break
std::string write_compact(const Value& v);  // no white space at all

// The float form: shortest round-trip text; plain with a fraction part when 1e-5 <= |x| < 1e16
// ("8.0", "0.75", "-0.0"), else scientific ("1e16", "1.5e16", "1e-6"); non-finite gives "null".
std::string format_float(double d);
// A JSON string literal with the system's escapes (\" \\ \b \t \n \f \r, \u00xx for other controls).
std::string quote(std::string_view s);

// How a type error describes the value it found: "null", "boolean `true`", "integer `-1`",
// "floating point `60.0`", "string \"abc\"", "sequence", "map".
std::string describe(const Value& v);

}  // namespace quorvan::json
