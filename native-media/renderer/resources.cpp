#include "native-media/renderer/resources.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

#include <png.h>
#include <spdlog/spdlog.h>
#include <turbojpeg.h>

#include "base/json/value.hpp"
#include "platform/system/log.hpp"

namespace quorvan::native_media::renderer {

namespace {

// Looked up on every use, so a test that captures the logger sees every line.
std::shared_ptr<spdlog::logger> log() { return platform::system::module_logger("native_media.renderer"); }

struct AssetHeight {
  std::string_view id;
  std::int32_t height;
};

constexpr AssetHeight kAssetHeights[] = {
    {"arrow", 958},
    {"bottomLeftResize", 16},
    {"bottomRightResize", 16},
    {"busyButClickable", 746},
    {"closedHand", 584},
    {"contextualMenu", 966},
    {"crosshair", 746},
    {"disappearingItem", 80},
    {"dragCopy", 746},
    {"dragLink", 42},
    {"help", 746},
    {"iBeam", 1350},
    {"iBeamCursorForVerticalLayout", 1000},
    {"move", 618},
    {"openHand", 686},
    {"operationNotAllowed", 746},
    {"pointingHand", 767},
    {"resizeDown", 600},
    {"resizeLeft", 48},
    {"resizeLeftRight", 48},
    {"resizeRight", 48},
    {"resizeUp", 48},
    {"resizeUpDown", 48},
    {"topLeftResize", 16},
    {"topRightResize", 16},
    {"windowResizeEast", 20},
    {"windowResizeEastWest", 20},
    {"windowResizeNorth", 20},
    {"windowResizeNorthEast", 20},
    {"windowResizeNorthEastSouthWest", 20},
    {"windowResizeNorthSouth", 20},
    {"windowResizeNorthWest", 20},
    {"windowResizeNorthWestSouthEast", 20},
    {"windowResizeSouth", 20},
    {"windowResizeSouthEast", 20},
    {"windowResizeSouthWest", 20},
    {"windowResizeWest", 20},
    {"zoomIn", 20},
    {"zoomOut", 20},
};

double number_or_zero(const json::Value* v) { return v != nullptr && v->is_number() ? v->as_number() : 0.0; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "#rrggbb...": the three pairs after "#"; none when a pair is not hexadecimal.
std::optional<MrColor> hex_pairs(std::string_view text) {
  if (text.size() < 7 || text[0] != '#') return std::nullopt;
  float channel[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = hex_digit(text[1 + 2 * i]);
    const int lo = hex_digit(text[2 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    channel[i] = float(hi * 16 + lo) / 255.0f;
  }
  return MrColor{channel[0], channel[1], channel[2], 1.0f};
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Pictures larger than this on either side are refused: a hostile file must not make us allocate gigabytes.
constexpr std::uint32_t kMaxImageSide = 16384;

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > (std::uintmax_t(512) << 20)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(size, '\0');
  in.read(bytes.data(), std::streamsize(size));
  if (std::size_t(in.gcount()) != size) return std::nullopt;
  return bytes;
}

std::optional<MrFrameBuffer> decode_png(const std::string& bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  if (image.width == 0 || image.height == 0 || image.width > kMaxImageSide || image.height > kMaxImageSide) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;  // 8-bit, straight alpha
  MrFrameBuffer out(image.width, image.height);
  if (!png_image_finish_read(&image, nullptr, out.data(), png_int_32(out.stride()), nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

std::optional<MrFrameBuffer> decode_jpeg(const std::string& bytes) {
  tjhandle tj = tjInitDecompress();
  if (tj == nullptr) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  std::optional<MrFrameBuffer> result;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() <= std::numeric_limits<unsigned long>::max() &&
      tjDecompressHeader3(tj, data, (unsigned long)bytes.size(), &width, &height, &subsampling, &colorspace) == 0 &&
      width > 0 && height > 0 && std::uint32_t(width) <= kMaxImageSide && std::uint32_t(height) <= kMaxImageSide) {
    MrFrameBuffer out{std::uint32_t(width), std::uint32_t(height)};
    if (tjDecompress2(tj, data, (unsigned long)bytes.size(), out.data(), width, int(out.stride()), height, TJPF_RGBA,
                      TJFLAG_ACCURATEDCT) == 0) {
      result = std::move(out);
    }
  }
  tjDestroy(tj);
  return result;
}

}  // namespace

std::optional<std::int32_t> mr_cursor_asset_height(std::string_view id) {
  for (const AssetHeight& a : kAssetHeights)
    if (a.id == id) return a.height;
  return std::nullopt;
}

int mr_load_cursor_configs_from_json(MrCursorConfigs& configs, const std::filesystem::path* path) {
  if (path == nullptr) {
    log()->info("[MRCursorConfig] No JSON path provided");
    return 0;
  }
  const std::optional<std::string> text = read_regular_file(*path);
  if (!text) {
    log()->error("[MRCursorConfig] Failed to read cursors.json: {}", path->string());
    return 0;
  }
  const auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_array()) {
    log()->error("[MRCursorConfig] Failed to parse cursors.json: {}",
                parsed ? std::string("(top level is not an array)") : parsed.error());
    return 0;
  }
  std::map<std::string, MrCursorConfig, std::less<>> loaded;
  for (const json::Value& element : parsed->as_array()) {
    const json::Value* id = element.find("id");
    const json::Value* hot = element.find("hotSpot");
    const json::Value* standard = element.find("standardSize");
    if (id == nullptr || hot == nullptr || standard == nullptr || !id->is_string()) continue;
    const double width = number_or_zero(standard->find("width"));
    const double height = number_or_zero(standard->find("height"));
    if (!(width > 0) || !(height > 0)) continue;
    const double hot_x = number_or_zero(hot->find("x"));
    const double hot_y = number_or_zero(hot->find("y"));
    MrCursorConfig config;
    config.hotSpotX = float(hot_x / width);
    config.hotSpotY = float(hot_y / height);
    config.width = std::int32_t(std::min(width, 1e9));
    config.height = std::int32_t(std::min(height, 1e9));
    config.assetHeight = mr_cursor_asset_height(id->as_string()).value_or(config.height);
    loaded[id->as_string()] = config;
  }
  const std::size_t count = loaded.size();
  configs.replace(std::move(loaded));
  log()->info("[MRCursorConfig] Loaded {} cursor configs from {}", count, path->string());
  return int(count);
}

std::vector<std::string> mr_get_cursor_types(const MrCursorConfigs& configs) {
  std::vector<std::string> ids;
  ids.reserve(configs.all().size());
  for (const auto& [id, config] : configs.all()) ids.push_back(id);
  return ids;
}

MrCursorConfig mr_get_cursor_config(const MrCursorConfigs& configs, std::optional<std::string_view> id) {
  if (!configs.ever_loaded()) {
    log()->warn("[MRCursorConfig] WARNING: No cursor configs loaded from JSON, using defaults");
    return MrCursorConfig{};
  }
  if (!id) return MrCursorConfig{};
  const auto found = configs.all().find(*id);
  return found == configs.all().end() ? MrCursorConfig{} : found->second;
}

MrColor mr_parse_hex_color(std::string_view text) { return hex_pairs(text).value_or(kMrDefaultColor); }

std::optional<MrGradient> mr_parse_gradient(std::string_view text) {
  // The patterns are scanf's own (a bounded %31[...] per colour); the text is copied to end in a NUL.
  const std::string owned(text.substr(0, text.find('\0')));
  char first[32] = {0};
  char second[32] = {0};
  int angle = 135;
  bool matched = std::sscanf(owned.c_str(), "linear-gradient(%ddeg, %31[^,], %31[^)])", &angle, first, second) == 3;
  if (!matched) matched = std::sscanf(owned.c_str(), "linear-gradient(%d, %31[^,], %31[^)])", &angle, first, second) == 3;
  if (!matched) {
    angle = 135;
    matched = std::sscanf(owned.c_str(), "linear-gradient(%31[^,], %31[^)])", first, second) == 2;
  }
  if (!matched) return std::nullopt;
  auto colour = [](std::string_view s) { return hex_pairs(trim(s)).value_or(kMrDefaultColor); };
  return MrGradient{colour(first), colour(second), float(angle)};
}

std::optional<MrFrameBuffer> mr_decode_image_file(const std::filesystem::path& path) {
  const std::optional<std::string> bytes = read_regular_file(path);
  if (!bytes) {
    log()->error("[MRTextureUtils] Failed to load image: {}", path.string());
    return std::nullopt;
  }
  static constexpr unsigned char kPng[] = {0x89, 'P', 'N', 'G'};
  if (bytes->size() >= 4 && std::memcmp(bytes->data(), kPng, 4) == 0) return decode_png(*bytes);
  if (bytes->size() >= 3 && static_cast<unsigned char>((*bytes)[0]) == 0xFF &&
      static_cast<unsigned char>((*bytes)[1]) == 0xD8 && static_cast<unsigned char>((*bytes)[2]) == 0xFF)
    return decode_jpeg(*bytes);
  return std::nullopt;
}

MrFrameBuffer mr_create_default_cursor_image(std::uint32_t n) {
  MrFrameBuffer out(n, n);
  const float c = float(n) / 2.0f;
  for (std::uint32_t y = 0; y < n; ++y) {
    for (std::uint32_t x = 0; x < n; ++x) {
      const float dist = std::hypot(float(x) - c, float(y) - c);
      const float d = std::clamp((dist - (c - 4.0f)) / 2.0f, 0.0f, 1.0f);
      std::uint8_t* p = out.pixel(x, y);
      p[0] = p[1] = p[2] = 255;
      p[3] = std::uint8_t(255.0f * (1.0f - d * d * (3.0f - 2.0f * d)));
    }
  }
  return out;
}

}  // namespace quorvan::native_media::renderer
