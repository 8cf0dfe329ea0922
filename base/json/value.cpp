#include <algorithm>

#include "base/json/source.hpp"
#include "base/json/value.hpp"

namespace quorvan::json {

double Value::as_number() const {
  switch (type()) {
    case Type::UInt: return static_cast<double>(as_uint());
    case Type::Int: return static_cast<double>(as_int());
    default: return as_float();
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) {
  if (!is_object()) return nullptr;
  Object& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

int depth(const Value& v) {
  int inner = 0;
  if (v.is_array()) {
    for (const Value& e : v.as_array()) inner = std::max(inner, depth(e));
    return inner + 1;
  }
  if (v.is_object()) {
    for (const auto& [k, e] : v.as_object()) inner = std::max(inner, depth(e));
    return inner + 1;
  }
  return 0;
}

namespace {
Result<Value> parse_with(TextSource& src) {
  auto v = src.take_value();
  if (!v) return v;
  auto end = src.finish();
  if (!end) return std::unexpected(std::move(end.error()));
  return v;
}
}  // namespace

Result<Value> parse(std::string_view text, int max_depth) {
  TextSource src(text, max_depth);
  return parse_with(src);
}

Result<Value> parse_unique_members(std::string_view text, int max_depth) {
  TextSource src(text, max_depth);
  src.refuse_repeated_members();
  return parse_with(src);
}

}  // namespace quorvan::json
