#pragma once
// What the renderer needs besides its kernels: cursor configurations from a project's "cursors.json",
// images decoded into straight-alpha RGBA8, the drawn fallback cursor, and colours and gradients read
// from the edit's background texts. None of this touches the GPU.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-media/renderer/frame.hpp"

namespace quorvan::native_media::renderer {

// Size and hot spot of one cursor kind; hot spot in fractions of width and height.
struct MrCursorConfig {
  float hotSpotX = 0.14f;
  float hotSpotY = 0.06f;
  std::int32_t width = 17;
  std::int32_t height = 23;
  std::int32_t assetHeight = 958;
};

// The cursor configurations of one export. A failed load keeps the configurations loaded before.
class MrCursorConfigs {
 public:
  const std::map<std::string, MrCursorConfig, std::less<>>& all() const { return configs_; }
  bool ever_loaded() const { return ever_loaded_; }
  void replace(std::map<std::string, MrCursorConfig, std::less<>> configs) {
    configs_ = std::move(configs);
    ever_loaded_ = true;
  }

 private:
  std::map<std::string, MrCursorConfig, std::less<>> configs_;
  bool ever_loaded_ = false;
};

// Loads "cursors.json" into `configs`; answers the number loaded, 0 on failure (configs unchanged).
int mr_load_cursor_configs_from_json(MrCursorConfigs& configs, const std::filesystem::path* path);
inline int mr_load_cursor_configs_from_json(MrCursorConfigs& configs, const std::filesystem::path& path) {
  return mr_load_cursor_configs_from_json(configs, &path);
}
std::vector<std::string> mr_get_cursor_types(const MrCursorConfigs& configs);
// The configuration of an id; the default one for an unknown or absent id.
MrCursorConfig mr_get_cursor_config(const MrCursorConfigs& configs, std::optional<std::string_view> id);
// The asset height of a known cursor id, none for others.
std::optional<std::int32_t> mr_cursor_asset_height(std::string_view id);

struct MrColor {
  float r = 0, g = 0, b = 0, a = 0;
  bool operator==(const MrColor&) const = default;
};
inline constexpr MrColor kMrDefaultColor{0.1f, 0.1f, 0.15f, 1.0f};

// "#rrggbb" (later characters ignored); anything else gives the default colour.
MrColor mr_parse_hex_color(std::string_view text);

struct MrGradient {
  MrColor color1;
  MrColor color2;
  float angle = 135;  // degrees, CSS convention: 0 points up, clockwise
};
// "linear-gradient(<int>deg, c1, c2)", "linear-gradient(<int>, c1, c2)" or "linear-gradient(c1, c2)".
std::optional<MrGradient> mr_parse_gradient(std::string_view text);

// Image files (PNG, JPEG) decoded to straight-alpha RGBA8, top row first.
std::optional<MrFrameBuffer> mr_decode_image_file(const std::filesystem::path& path);
// The drawn fallback cursor: a white disc of straight alpha, opaque within n/2 − 4 of the centre.
MrFrameBuffer mr_create_default_cursor_image(std::uint32_t size);

}  // namespace quorvan::native_media::renderer
