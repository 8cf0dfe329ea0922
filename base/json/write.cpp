// The writers' number and string forms, and how type errors describe a value.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/json/source.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace quorvan::json {

void append_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null", 4);
    return;
  }
  if (d == 0) {
    if (std::signbit(d)) out.append("-0.0", 4);
    else out.append("0.0", 3);
    return;
  }
  // Shortest round-trip digits, as d.ddde±x, then laid out in our own form.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  ++p;  // 'e'
  int exp = 0;
  std::from_chars(*p == '+' ? p + 1 : p, end, exp);

  const double a = std::fabs(d);
  if (a >= 1e-5 && a < 1e16) {
    if (exp >= 0) {
      const int whole = exp + 1;
      if (n <= whole) {
        out.append(digits, static_cast<std::size_t>(n));
        out.append(static_cast<std::size_t>(whole - n), '0');
        out.append(".0", 2);
      } else {
        out.append(digits, static_cast<std::size_t>(whole));
        out.push_back('.');
        out.append(digits + whole, static_cast<std::size_t>(n - whole));
      }
    } else {
      out.append("0.", 2);
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, static_cast<std::size_t>(n));
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out.push_back('e');
  char eb[8];
  auto er = std::to_chars(eb, eb + sizeof eb, exp);
  out.append(eb, er.ptr);
}

std::string format_float(double d) {
  std::string s;
  append_float(s, d);
  return s;
}

namespace {

// 0: written as is; otherwise the letter of a short escape, or 'u' for \u00xx.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  return t;
}();

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* run = s.data();
  const char* end = s.data() + s.size();
  for (const char* p = run; p < end; ++p) {
    const char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(*p);
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 6);
    } else {
      const char esc[2] = {'\\', e};
      out.append(esc, 2);
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

std::string write_pretty(const Value& v) {
  TextWriter<true> w;
  w.value(v);
  return w.take();
}

std::string write_compact(const Value& v) {
  TextWriter<false> w;
  w.value(v);
  return w.take();
}

std::string describe(const Token& t) {
  switch (t.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return t.b ? "boolean `true`" : "boolean `false`";
    case Kind::UInt: return fmt::format("integer `{}`", t.u);
    case Kind::Int: return fmt::format("integer `{}`", t.i);
    case Kind::Float: return fmt::format("floating point `{}`", format_float(t.d));
    case Kind::String: return "string " + quote(t.s);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

std::string describe(const Value& v) {
  Token t;
  switch (v.type()) {
    case Value::Type::Null: t.kind = Kind::Null; break;
    case Value::Type::Bool: t.kind = Kind::Bool; t.b = v.as_bool(); break;
    case Value::Type::UInt: t.kind = Kind::UInt; t.u = v.as_uint(); break;
    case Value::Type::Int: t.kind = Kind::Int; t.i = v.as_int(); break;
    case Value::Type::Float: t.kind = Kind::Float; t.d = v.as_float(); break;
    case Value::Type::String: t.kind = Kind::String; t.s = v.as_string(); break;
    case Value::Type::Array: t.kind = Kind::Array; break;
    case Value::Type::Object: t.kind = Kind::Object; break;
  }
  return describe(t);
}

}  // namespace quorvan::json
