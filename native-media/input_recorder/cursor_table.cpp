#include "native-media/input_recorder/cursor_table.hpp"

#include <utility>

namespace quorvan::native_media::input_recorder {

namespace {

// Cursor themes name each shape by its CSS name and by the older X cursor-font names; toolkits ask
// for either. Only shapes with a public counterpart are listed: the rest record as "arrow".
constexpr std::pair<std::string_view, std::string_view> kToolkitNames[] = {
    {"default", "arrow"},
    {"left_ptr", "arrow"},
    {"arrow", "arrow"},
    {"top_left_arrow", "arrow"},
    {"right_ptr", "arrow"},
    {"text", "iBeam"},
    {"xterm", "iBeam"},
    {"ibeam", "iBeam"},
    {"vertical-text", "iBeamCursorForVerticalLayout"},
    {"crosshair", "crosshair"},
    {"cross", "crosshair"},
    {"tcross", "crosshair"},
    {"cross_reverse", "crosshair"},
    {"diamond_cross", "crosshair"},
    {"grabbing", "closedHand"},
    {"closedhand", "closedHand"},
    {"fist", "closedHand"},
    {"grab", "openHand"},
    {"openhand", "openHand"},
    {"pointer", "pointingHand"},
    {"hand", "pointingHand"},
    {"hand1", "pointingHand"},
    {"hand2", "pointingHand"},
    {"pointing_hand", "pointingHand"},
    {"w-resize", "resizeLeft"},
    {"left_side", "resizeLeft"},
    {"e-resize", "resizeRight"},
    {"right_side", "resizeRight"},
    {"ew-resize", "resizeLeftRight"},
    {"col-resize", "resizeLeftRight"},
    {"sb_h_double_arrow", "resizeLeftRight"},
    {"h_double_arrow", "resizeLeftRight"},
    {"size_hor", "resizeLeftRight"},
    {"split_h", "resizeLeftRight"},
    {"n-resize", "resizeUp"},
    {"top_side", "resizeUp"},
    {"s-resize", "resizeDown"},
    {"bottom_side", "resizeDown"},
    {"ns-resize", "resizeUpDown"},
    {"row-resize", "resizeUpDown"},
    {"sb_v_double_arrow", "resizeUpDown"},
    {"v_double_arrow", "resizeUpDown"},
    {"size_ver", "resizeUpDown"},
    {"split_v", "resizeUpDown"},
    {"pirate", "disappearingItem"},
    {"not-allowed", "operationNotAllowed"},
    {"no-drop", "operationNotAllowed"},
    {"dnd-no-drop", "operationNotAllowed"},
    {"forbidden", "operationNotAllowed"},
    {"crossed_circle", "operationNotAllowed"},
    {"circle", "operationNotAllowed"},
    {"alias", "dragLink"},
    {"link", "dragLink"},
    {"dnd-link", "dragLink"},
    {"copy", "dragCopy"},
    {"dnd-copy", "dragCopy"},
    {"context-menu", "contextualMenu"},
};

}  // namespace

std::string_view cursor_id_for_name(std::string_view toolkit_name) {
  for (const auto& [name, id] : kToolkitNames) {
    if (name == toolkit_name) return id;
  }
  return "arrow";
}

}  // namespace quorvan::native_media::input_recorder
