#pragma once
// The built-in cursor table (the 39 cursor kinds in their fixed order, the first 18 the public ones
// that a move sample may name), the map from a toolkit's cursor names to those ids, and the cursor
// catalogue that we ship with our cursor images.
#include <array>
#include <span>
#include <string_view>

namespace quorvan::native_media::input_recorder {

struct CursorRow {
  std::string_view id;
  bool is_public;
};

inline constexpr std::size_t kPublicCursorCount = 18;

// Table order is the tie-break order of the current-cursor match and the order of "cursors.json".
inline constexpr std::array<CursorRow, 39> kCursorTable{{
    {"arrow", true},
    {"iBeam", true},
    {"iBeamCursorForVerticalLayout", true},
    {"crosshair", true},
    {"closedHand", true},
    {"openHand", true},
    {"pointingHand", true},
    {"resizeLeft", true},
    {"resizeRight", true},
    {"resizeLeftRight", true},
    {"resizeUp", true},
    {"resizeDown", true},
    {"resizeUpDown", true},
    {"disappearingItem", true},
    {"operationNotAllowed", true},
    {"dragLink", true},
    {"dragCopy", true},
    {"contextualMenu", true},
    {"move", false},
    {"busyButClickable", false},
    {"help", false},
    {"windowResizeNorth", false},
    {"windowResizeSouth", false},
    {"windowResizeEast", false},
    {"windowResizeWest", false},
    {"windowResizeNorthEast", false},
    {"windowResizeNorthWest", false},
    {"windowResizeSouthEast", false},
    {"windowResizeSouthWest", false},
    {"windowResizeNorthSouth", false},
    {"windowResizeEastWest", false},
    {"windowResizeNorthEastSouthWest", false},
    {"windowResizeNorthWestSouthEast", false},
    {"topLeftResize", false},
    {"topRightResize", false},
    {"bottomLeftResize", false},
    {"bottomRightResize", false},
    {"zoomIn", false},
    {"zoomOut", false},
}};

// The id of the shown cursor for a move sample: the public row whose cursor the toolkit name stands
// for ("pointer", "hand2" -> "pointingHand"; "text", "xterm" -> "iBeam"), "arrow" for every other name
// (private kinds, application cursors, unnamed cursors).
std::string_view cursor_id_for_name(std::string_view toolkit_name);

// One shipped cursor image's metrics, in points of its standard size.
struct CatalogEntry {
  std::string_view id;
  int hot_spot_x;
  int hot_spot_y;
  int width;
  int height;
};

// The catalogue of resources/cursors, compiled in when the program is built.
std::span<const CatalogEntry> shipped_cursor_catalog();

}  // namespace quorvan::native_media::input_recorder
