#pragma once
// Where a codec writes to. One codec writes all three forms through this interface:
//
//   null(), boolean(b), uint(u), sint(i), number(d), string(s), value(v)   a value
//   begin_array() ... end_array()        the elements are the values written in between
//   begin_object() ... end_object()      key(k) before each member's value
//
// TextWriter<true> gives the pretty form, TextWriter<false> the compact form, ValueBuilder the
// value form.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace quorvan::json {

// Appends the float form / a quoted string / a decimal integer to out.
void append_float(std::string& out, double d);
void append_quoted(std::string& out, std::string_view s);

template <bool Pretty>
class TextWriter {
 public:
  TextWriter() { out_.reserve(256); }

  void null() {
    prefix();
    out_.append("null", 4);
  }
  void boolean(bool b) {
    prefix();
    if (b) out_.append("true", 4);
    else out_.append("false", 5);
  }
  void uint(std::uint64_t u) {
    prefix();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, u);
    out_.append(buf, r.ptr);
  }
  void sint(std::int64_t i) {
    prefix();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
  }
  void number(double d) {
    prefix();
    append_float(out_, d);
  }
  // A number in the shortest form that reads back the same (1920, 0.5, 1e-06), whole values
  // without ".0"; null when not finite. The recorder's cursor and input files are written so.
  void shortest_number(double d) {
    prefix();
    if (!std::isfinite(d)) {
      out_.append("null", 4);
      return;
    }
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    out_.append(buf, r.ptr);
  }
  void string(std::string_view s) {
    prefix();
    append_quoted(out_, s);
  }
  void begin_array() {
    prefix();
    out_.push_back('[');
    open();
  }
  void end_array() { close(']'); }
  void begin_object() {
    prefix();
    out_.push_back('{');
    open();
  }
  void key(std::string_view k) {
    separate();
    append_quoted(out_, k);
    if constexpr (Pretty) out_.append(": ", 2);
    else out_.push_back(':');
    after_key_ = true;
  }
  void end_object() { close('}'); }

  void value(const Value& v) {
    switch (v.type()) {
      case Value::Type::Null: null(); break;
      case Value::Type::Bool: boolean(v.as_bool()); break;
      case Value::Type::UInt: uint(v.as_uint()); break;
      case Value::Type::Int: sint(v.as_int()); break;
      case Value::Type::Float: number(v.as_float()); break;
      case Value::Type::String: string(v.as_string()); break;
      case Value::Type::Array:
        begin_array();
        for (const Value& e : v.as_array()) value(e);
        end_array();
        break;
      case Value::Type::Object:
        begin_object();
        for (const auto& [k, e] : v.as_object()) {
          key(k);
          value(e);
        }
        end_object();
        break;
    }
  }

  std::string take() { return std::move(out_); }

 private:
  // Before a value: nothing after a key or at the root, else the element separator.
  void prefix() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ > 0) separate();
  }
  void separate() {
    if (!first_) out_.push_back(',');
    first_ = false;
    if constexpr (Pretty) newline();
  }
  void open() {
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    if constexpr (Pretty) {
      if (!first_) newline();
    }
    out_.push_back(bracket);
    first_ = false;  // the parent now holds at least this element
  }
  void newline() {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }

  std::string out_;
  int depth_ = 0;
  bool first_ = true;
  bool after_key_ = false;
};

class ValueBuilder {
 public:
  void null() { slot() = Value(); }
  void boolean(bool b) { slot() = Value(b); }
  void uint(std::uint64_t u) { slot() = Value(u); }
  void sint(std::int64_t i) { slot() = Value::integer(i); }
  void number(double d) { slot() = Value(d); }
  // As the text forms write it: a whole value as an integer, null when not finite.
  void shortest_number(double d) {
    if (!std::isfinite(d)) slot() = Value();
    else if (d == std::trunc(d) && std::fabs(d) < 9.2e18) slot() = Value::integer(static_cast<std::int64_t>(d));
    else slot() = Value(d);
  }
  void string(std::string_view s) { slot() = Value(s); }
  void value(const Value& v) { slot() = v; }
  void begin_array() {
    Value& s = slot();
    s = Value(Array{});
    stack_.push_back(&s);
  }
  void end_array() { stack_.pop_back(); }
  void begin_object() {
    Value& s = slot();
    s = Value(Object{});
    stack_.push_back(&s);
  }
  void key(std::string_view k) { key_.assign(k); }
  void end_object() { stack_.pop_back(); }

  Value take() { return std::move(root_); }

 private:
  // Only the innermost open container grows, so the pointers on the stack stay valid.
  Value& slot() {
    if (stack_.empty()) return root_;
    Value& top = *stack_.back();
    if (top.is_array()) return top.as_array().emplace_back();
    auto [it, fresh] = top.as_object().try_emplace(key_);
    if (!fresh) it->second = Value();
    return it->second;
  }

  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
};

}  // namespace quorvan::json
