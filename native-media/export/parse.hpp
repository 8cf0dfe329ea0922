#pragma once
// The exporter's five JSON inputs read back into their records.
//
// Each text is a JSON array of objects; keys are looked up by name, an absent number reads as 0 and
// an absent flag as false unless the record names another default. A null or empty text is an empty
// list and counts as success; a text that is not JSON, or whose top level is not an array, fails (the
// list is then empty) and the export fails with it.
#include <string_view>
#include <vector>

#include "native-media/export/inputs.hpp"

namespace quorvan::native_media::export_ {

// Each replaces `out` with the records of `text` and answers whether the text parsed. Logs
// "[VexJsonParser] ..." lines.
bool vex_parse_cursor_data(std::string_view text, std::vector<VexCursorData>& out);
bool vex_parse_zoom_keyframes(std::string_view text, std::vector<VexZoomKeyframe>& out);
bool vex_parse_segments(std::string_view text, std::vector<VexSegment>& out);
bool vex_parse_input_events(std::string_view text, std::vector<VexInputEvent>& out);
bool vex_parse_masks(std::string_view text, std::vector<VexMask>& out);

void vex_clear_parsed_data(VexParsedInputs& inputs);

}  // namespace quorvan::native_media::export_
