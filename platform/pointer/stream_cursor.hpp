#pragma once
// The cursor as a screen-cast stream reports it (the stream's cursor metadata): where it is and
// which cursor it shows. A capture backend that gets the cursor this way publishes it here while it
// records; the pointer facility's backend for that session reads it.
//
// Cursor images are named by comparing them with the images of the desktop's cursor theme (the
// theme the compositor and the applications draw their cursors from), so a picture of the theme's
// "text" cursor is named "text"; an image the theme does not have gets the empty name.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/display/display.hpp"

namespace quorvan::platform::pointer {

struct StreamCursor {
  display::Point position;  // global, top-left-origin points: where the cursor's hot spot is
  std::string name;         // the theme's name of the shown cursor, or empty
  bool shown = true;        // false while the stream says the cursor is hidden or off its picture
};

// Called by the capture backend for every cursor change it is told of.
void publish_stream_cursor(const StreamCursor& cursor);
// Called when that stream ends: the cursor is no longer known.
void clear_stream_cursor();
// The latest published cursor, none while no stream reports one.
std::optional<StreamCursor> stream_cursor();

// A cursor image: 32-bit pixels, alpha in the top byte, colour premultiplied by alpha (the theme
// files' and the stream's form), rows of `stride` bytes.
struct CursorImage {
  int width = 0;
  int height = 0;
  int hot_x = 0;
  int hot_y = 0;
  int stride = 0;
  std::span<const std::uint8_t> pixels;
};

// The theme's name of the cursor with this image ("left_ptr", "xterm", ...), empty when none of the
// theme's cursors that name a kind of our own looks the same. Answers are kept per image.
std::string name_cursor_image(const CursorImage& image);

}  // namespace quorvan::platform::pointer
