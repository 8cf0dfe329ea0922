#pragma once
// A screen-cast session of the desktop portal (org.freedesktop.portal.ScreenCast) over D-Bus: what
// the portal offers, the session the user grants (once: the portal's restore token is kept in the
// settings folder), and the PipeWire remote that carries its stream. Only the capture facility's
// own files (and its tests) include this, and the Wayland input backend for the permission check.
//
// Every wait has a time limit: the portal's answers 10 s, the user's answer to its dialog
// QUORVAN_PORTAL_TIMEOUT_MS (90 s when unset).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quorvan::platform::capture::portal {

// Source types and cursor modes as the portal numbers them.
inline constexpr std::uint32_t kSourceMonitor = 1;
inline constexpr std::uint32_t kSourceWindow = 2;
inline constexpr std::uint32_t kCursorHidden = 1;
inline constexpr std::uint32_t kCursorEmbedded = 2;
inline constexpr std::uint32_t kCursorMetadata = 4;

struct Offer {
  std::uint32_t version = 0;
  std::uint32_t source_types = 0;  // kSource* bits
  std::uint32_t cursor_modes = 0;  // kCursor* bits
};

// What the portal of this session offers; fails when no session bus or no portal answers.
Result<Offer> ask_offer();

struct GrantedStream {
  std::uint32_t node_id = 0;
  int x = 0, y = 0;            // the stream's place in the desktop, when the portal says (points)
  int width = 0, height = 0;   // its size, when the portal says (points); 0 otherwise
  std::uint32_t source_type = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  // The streams granted (at least one).
  virtual const std::vector<GrantedStream>& streams() const = 0;
  virtual std::uint32_t cursor_mode() const = 0;
  // The PipeWire remote of the session (a socket); the caller owns it.
  virtual Result<int> open_pipewire_remote() = 0;
  // True once the portal (or the user) has closed the session.
  virtual bool closed() = 0;
  // Ends the session; harmless twice, and done by the destructor too.
  virtual void close() = 0;
};

struct Request {
  std::uint32_t source_type = kSourceMonitor;
  // Metadata when offered (the cursor apart from the picture), else hidden; never embedded.
  std::uint32_t cursor_mode = kCursorHidden;
  // Where the restore token of this source type is kept; empty: not kept.
  std::filesystem::path token_file;
  // Whether the kept token is offered, so that the portal may restore the earlier choice; a new
  // token is kept either way.
  bool restore = true;
};

// Asks the portal for a session (the portal may show its dialog, unless a kept token lets it
// restore the user's earlier answer) and keeps the new restore token.
Result<std::unique_ptr<Session>> open_session(const Request& request);

// Where the restore token of a source type is kept: "screencast-monitor.token" or
// "screencast-window.token" in the settings folder; none without a configuration folder.
std::optional<std::filesystem::path> token_file_for(std::uint32_t source_type);

// The kept token (printable ASCII, at most 512 bytes), or none.
std::optional<std::string> read_token(const std::filesystem::path& file);
// Replaces the kept token (mode 0600, the folder 0700); a token that is not printable ASCII or is
// longer than 512 bytes is refused.
Result<void> write_token(const std::filesystem::path& file, const std::string& token);

}  // namespace quorvan::platform::capture::portal
