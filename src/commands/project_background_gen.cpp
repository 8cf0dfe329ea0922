// Build-time generator of the default background every new project gets ("backgrounds/default.jpg"):
// a baseline JPEG of 4096 x 2304 pixels with three components and exactly 3,268,347 bytes.
//
// The picture is our own: a diagonal indigo-to-teal gradient with two soft glows and a fine grain
// (which keeps the gradient from banding). It is compressed at the best quality that fits, and the
// remaining bytes are filled with comment (COM) segments right after the JFIF header, so the file
// has its exact size whatever libjpeg-turbo version builds it.
//
// Usage: quorvan_gen_default_background OUTPUT.jpg
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <turbojpeg.h>

namespace {

constexpr int kWidth = 4096;
constexpr int kHeight = 2304;
constexpr std::size_t kTargetBytes = 3'268'347;

std::uint32_t hash(std::uint32_t x, std::uint32_t y) {
  std::uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u ^ 0x9e3779b9u;
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  h ^= h >> 16;
  return h;
}

double glow(double x, double y, double cx, double cy, double r) {
  const double dx = x - cx, dy = y - cy;
  return std::exp(-(dx * dx + dy * dy) / (2 * r * r));
}

std::vector<unsigned char> render() {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
  const double from[3] = {30, 27, 75};    // indigo
  const double to[3] = {15, 118, 110};    // teal
  const double warm[3] = {236, 72, 153};  // a pink glow, upper right
  const double cool[3] = {56, 189, 248};  // a sky glow, lower left
  for (int y = 0; y < kHeight; ++y) {
    const double fy = static_cast<double>(y) / (kHeight - 1);
    for (int x = 0; x < kWidth; ++x) {
      const double fx = static_cast<double>(x) / (kWidth - 1);
      const double t = 0.5 * fx + 0.5 * fy;
      const double gw = 0.55 * glow(fx, fy * 0.5625, 0.82, 0.12, 0.22);
      const double gc = 0.45 * glow(fx, fy * 0.5625, 0.15, 0.48, 0.25);
      const std::uint32_t h = hash(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
      const double grain = static_cast<double>(h & 0xFF) / 255.0 * 14.0 - 7.0;
      unsigned char* px = &rgb[(static_cast<std::size_t>(y) * kWidth + x) * 3];
      for (int c = 0; c < 3; ++c) {
        double v = from[c] + (to[c] - from[c]) * t;
        v = v + (warm[c] - v) * gw;
        v = v + (cool[c] - v) * gc;
        v += grain;
        px[c] = static_cast<unsigned char>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
      }
    }
  }
  return rgb;
}

std::vector<unsigned char> compress(tjhandle tj, const std::vector<unsigned char>& rgb, int quality) {
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, rgb.data(), kWidth, 0, kHeight, TJPF_RGB, &buf, &size, TJSAMP_420, quality,
                  TJFLAG_ACCURATEDCT) != 0) {
    std::fprintf(stderr, "gen_default_background: %s\n", tjGetErrorStr2(tj));
    return {};
  }
  std::vector<unsigned char> out(buf, buf + size);
  tjFree(buf);
  return out;
}

// Offset just past SOI and, when present, the JFIF APP0 segment.
std::size_t header_end(const std::vector<unsigned char>& jpg) {
  std::size_t pos = 2;
  if (jpg.size() > pos + 4 && jpg[pos] == 0xFF && jpg[pos + 1] == 0xE0) {
    pos += 2 + ((static_cast<std::size_t>(jpg[pos + 2]) << 8) | jpg[pos + 3]);
  }
  return pos;
}

std::vector<unsigned char> pad(const std::vector<unsigned char>& jpg, std::size_t target) {
  std::size_t gap = target - jpg.size();  // at least 4: one empty COM segment
  std::vector<unsigned char> segments;
  static const std::string text = "Quorvan default background. ";
  std::size_t k = 0;
  while (gap > 0) {
    // A COM segment is 4 bytes of marker and length plus up to 65533 bytes of text; never leave
    // fewer than 4 bytes for the next one.
    std::size_t seg = gap > 65537 ? 65537 : gap;
    if (gap - seg != 0 && gap - seg < 4) seg -= 4;
    const std::size_t len = seg - 2;
    segments.push_back(0xFF);
    segments.push_back(0xFE);
    segments.push_back(static_cast<unsigned char>(len >> 8));
    segments.push_back(static_cast<unsigned char>(len & 0xFF));
    for (std::size_t i = 0; i < seg - 4; ++i) segments.push_back(static_cast<unsigned char>(text[k++ % text.size()]));
    gap -= seg;
  }
  const std::size_t at = header_end(jpg);
  std::vector<unsigned char> out(jpg.begin(), jpg.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), segments.begin(), segments.end());
  out.insert(out.end(), jpg.begin() + static_cast<std::ptrdiff_t>(at), jpg.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.jpg\n", argv[0]);
    return 2;
  }
  const auto rgb = render();
  tjhandle tj = tjInitCompress();
  if (!tj) return 1;
  std::vector<unsigned char> best;
  for (int q = 100; q >= 10; q -= 1) {
    auto jpg = compress(tj, rgb, q);
    if (jpg.empty()) return 1;
    if (jpg.size() + 4 <= kTargetBytes) {
      best = std::move(jpg);
      break;
    }
  }
  tjDestroy(tj);
  if (best.empty()) {
    std::fprintf(stderr, "gen_default_background: no quality fits %zu bytes\n", kTargetBytes);
    return 1;
  }
  const auto out = pad(best, kTargetBytes);
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f) return 1;
  const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  return (std::fclose(f) == 0 && ok && out.size() == kTargetBytes) ? 0 : 1;
}
