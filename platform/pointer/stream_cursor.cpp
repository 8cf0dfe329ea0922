// The published stream cursor, and the naming of cursor images by the cursor theme's files.
#include "platform/pointer/stream_cursor.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvan::platform::pointer {

namespace {

std::mutex g_cursor_mutex;
std::optional<StreamCursor> g_cursor;

// Cursor names of the themes that stand for one of our cursor kinds (the others record as the arrow,
// which needs no name).
constexpr std::string_view kThemeNames[] = {
    "default",    "left_ptr",   "text",          "xterm",       "vertical-text", "crosshair",    "cross",
    "grabbing",   "closedhand", "fist",          "grab",        "openhand",      "pointer",      "hand",
    "hand1",      "hand2",      "w-resize",      "left_side",   "e-resize",      "right_side",   "ew-resize",
    "col-resize", "sb_h_double_arrow", "n-resize", "top_side",  "s-resize",      "bottom_side",  "ns-resize",
    "row-resize", "sb_v_double_arrow", "pirate", "not-allowed", "no-drop",       "dnd-no-drop",  "crossed_circle",
    "alias",      "link",       "dnd-link",      "copy",        "dnd-copy",      "context-menu",
};

struct ThemeImage {
  std::string name;
  int width = 0, height = 0, hot_x = 0, hot_y = 0;
  std::vector<std::uint32_t> pixels;  // rows packed
};

std::uint32_t le32(const std::string& data, std::size_t at) {
  if (at + 4 > data.size()) return 0;
  std::uint32_t v;
  std::memcpy(&v, data.data() + at, 4);
  return v;  // the files are little-endian, as is every machine we build for
}

// Every image of one cursor file (all sizes, first frame of each animation step).
void read_cursor_file(const std::filesystem::path& path, const std::string& name, std::vector<ThemeImage>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 16 || data.compare(0, 4, "Xcur") != 0) return;
  const std::uint32_t header = le32(data, 4);
  const std::uint32_t count = le32(data, 12);
  if (count > 1024) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t toc = header + i * 12;
    if (le32(data, toc) != 0xfffd0002u) continue;  // images only
    const std::size_t at = le32(data, toc + 8);
    const std::uint32_t w = le32(data, at + 16), h = le32(data, at + 20);
    if (w == 0 || h == 0 || w > 256 || h > 256) continue;
    const std::size_t pixels_at = at + 36;
    if (pixels_at + std::size_t{w} * h * 4 > data.size()) continue;
    ThemeImage img;
    img.name = name;
    img.width = static_cast<int>(w);
    img.height = static_cast<int>(h);
    img.hot_x = static_cast<int>(le32(data, at + 24));
    img.hot_y = static_cast<int>(le32(data, at + 28));
    img.pixels.resize(std::size_t{w} * h);
    std::memcpy(img.pixels.data(), data.data() + pixels_at, img.pixels.size() * 4);
    out.push_back(std::move(img));
  }
}

std::vector<std::filesystem::path> icon_dirs() {
  std::vector<std::filesystem::path> dirs;
  if (const char* p = std::getenv("XCURSOR_PATH"); p && *p) {
    std::stringstream ss(p);
    std::string d;
    while (std::getline(ss, d, ':')) {
      if (!d.empty()) dirs.emplace_back(d);
    }
    return dirs;
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    dirs.emplace_back(std::filesystem::path(home) / ".local/share/icons");
    dirs.emplace_back(std::filesystem::path(home) / ".icons");
  }
  dirs.emplace_back("/usr/share/icons");
  dirs.emplace_back("/usr/share/pixmaps");
  return dirs;
}

// The theme and the themes it inherits from, in lookup order (at most a few levels).
std::vector<std::string> theme_chain() {
  std::vector<std::string> chain;
  const char* t = std::getenv("XCURSOR_THEME");
  std::vector<std::string> pending{t && *t ? t : "default"};
  const auto dirs = icon_dirs();
  while (!pending.empty() && chain.size() < 8) {
    std::string theme = pending.front();
    pending.erase(pending.begin());
    if (theme.empty() || theme.find('/') != std::string::npos ||
        std::find(chain.begin(), chain.end(), theme) != chain.end()) {
      continue;
    }
    chain.push_back(theme);
    for (const auto& d : dirs) {
      std::ifstream index(d / theme / "index.theme");
      std::string line;
      while (std::getline(index, line)) {
        if (line.rfind("Inherits", 0) != 0) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::stringstream parents(line.substr(eq + 1));
        std::string p;
        while (std::getline(parents, p, ',')) {
          p.erase(0, p.find_first_not_of(" \t;"));
          p.erase(p.find_last_not_of(" \t;\r") + 1);
          pending.push_back(p);
        }
      }
    }
  }
  if (std::find(chain.begin(), chain.end(), "Adwaita") == chain.end()) chain.push_back("Adwaita");
  return chain;
}

const std::vector<ThemeImage>& theme_images() {
  static const std::vector<ThemeImage> images = [] {
    std::vector<ThemeImage> out;
    const auto dirs = icon_dirs();
    const auto chain = theme_chain();
    for (std::string_view name : kThemeNames) {
      for (const auto& theme : chain) {
        bool found = false;
        for (const auto& d : dirs) {
          const auto file = d / theme / "cursors" / std::string(name);
          std::error_code ec;
          if (!std::filesystem::is_regular_file(file, ec)) continue;
          read_cursor_file(file, std::string(name), out);
          found = true;
          break;
        }
        if (found) break;
      }
    }
    return out;
  }();
  return images;
}

// Colour channels may differ by a little (the compositor may have scaled or re-encoded the image);
// the shape (where the alpha is) must be the same.
bool same_image(const CursorImage& a, const ThemeImage& b) {
  if (a.width != b.width || a.height != b.height || a.hot_x != b.hot_x || a.hot_y != b.hot_y) return false;
  for (int y = 0; y < a.height; ++y) {
    const std::uint8_t* row = a.pixels.data() + static_cast<std::size_t>(y) * a.stride;
    for (int x = 0; x < a.width; ++x) {
      std::uint32_t p;
      std::memcpy(&p, row + x * 4, 4);
      const std::uint32_t q = b.pixels[static_cast<std::size_t>(y) * b.width + x];
      for (int shift = 0; shift < 32; shift += 8) {
        const int d = static_cast<int>((p >> shift) & 0xff) - static_cast<int>((q >> shift) & 0xff);
        if (d > 8 || d < -8) return false;
      }
    }
  }
  return true;
}

}  // namespace

void publish_stream_cursor(const StreamCursor& cursor) {
  std::lock_guard g(g_cursor_mutex);
  g_cursor = cursor;
}

void clear_stream_cursor() {
  std::lock_guard g(g_cursor_mutex);
  g_cursor.reset();
}

std::optional<StreamCursor> stream_cursor() {
  std::lock_guard g(g_cursor_mutex);
  return g_cursor;
}

std::string name_cursor_image(const CursorImage& image) {
  if (image.width <= 0 || image.height <= 0 || image.stride < image.width * 4 ||
      image.pixels.size() < static_cast<std::size_t>(image.stride) * (image.height - 1) + image.width * 4) {
    return {};
  }
  // Keyed by a hash of the image: the stream repeats the same few images.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  mix(static_cast<std::uint64_t>(image.width));
  mix(static_cast<std::uint64_t>(image.height));
  mix(static_cast<std::uint64_t>(image.hot_x));
  mix(static_cast<std::uint64_t>(image.hot_y));
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * image.stride;
    for (int i = 0; i < image.width * 4; ++i) mix(row[i]);
  }
  static std::mutex cache_mutex;
  static std::unordered_map<std::uint64_t, std::string> cache;
  {
    std::lock_guard g(cache_mutex);
    if (auto it = cache.find(h); it != cache.end()) return it->second;
  }
  std::string name;
  for (const auto& t : theme_images()) {
    if (same_image(image, t)) {
      name = t.name;
      break;
    }
  }
  std::lock_guard g(cache_mutex);
  if (cache.size() > 256) cache.clear();
  cache.emplace(h, name);
  return name;
}

}  // namespace quorvan::platform::pointer
