#include "base/utf8.hpp"

namespace quorvan {

namespace {

// The sequence a lead byte starts: its length and the range of its second byte (0 when it leads none).
struct Lead {
  int length;
  unsigned char lo, hi;
};

Lead lead(unsigned char c) {
  if (c < 0x80) return {1, 0, 0};
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};  // no overlong three-byte forms
  if (c == 0xED) return {3, 0x80, 0x9F};  // no encoded surrogates
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};  // no overlong four-byte forms
  if (c == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

// How many bytes from s[i] on fit the sequence its lead byte starts (the lead counted).
std::size_t fitting(std::string_view s, std::size_t i, const Lead& l) {
  std::size_t k = 1;
  while (k < static_cast<std::size_t>(l.length) && i + k < s.size()) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    const unsigned char lo = k == 1 ? l.lo : 0x80, hi = k == 1 ? l.hi : 0xBF;
    if (d < lo || d > hi) break;
    ++k;
  }
  return k;
}

}  // namespace

int utf8_length(std::string_view s, std::size_t i) {
  const Lead l = lead(static_cast<unsigned char>(s[i]));
  if (l.length <= 1) return l.length;
  const std::size_t k = fitting(s, i, l);
  if (k == static_cast<std::size_t>(l.length)) return l.length;
  return i + k == s.size() ? kUtf8Truncated : 0;
}

std::size_t utf8_invalid_prefix(std::string_view s, std::size_t i) {
  const Lead l = lead(static_cast<unsigned char>(s[i]));
  return l.length <= 1 ? 1 : fitting(s, i, l);
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = utf8_length(bytes, i);
    if (n <= 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = utf8_length(bytes, i);
    if (n <= 0) {
      out += "\xEF\xBF\xBD";
      i += utf8_invalid_prefix(bytes, i);
    } else {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    }
  }
  return out;
}

}  // namespace quorvan
