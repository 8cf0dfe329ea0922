#pragma once
// The application's resource files (wallpapers, device frames, cursor images, legal documents, the
// noise-suppression model), the plain file commands, the copy of a file to the clipboard, and the
// readers of a recording's input files (cursor samples, mouse clicks, key events).
//
// Resources are looked up under the application's resource folder ("share/quorvan" beside the
// installed program, AppHandle::resource_dir) and then under the development root, the source tree's
// resources/ folder, so that a program run from its build tree finds them. No noise-suppression model
// is shipped: rnnoise_model_path then finds none and the audio clean-up runs without it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/app_handle.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"
#include "base/json/value.hpp"
#include "native-media/input_recorder/records.hpp"
#include "platform/system/clipboard.hpp"
#include "platform/system/opener.hpp"
#include "platform/system/page_access.hpp"
#include "types/models.hpp"

namespace quorvan::core {
class CommandTable;
}

namespace quorvan::commands {
void register_files_commands(core::CommandTable& table);
}

namespace quorvan::commands::files {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- resources

struct ResourceRoots {
  std::optional<fs::path> resource_dir;  // none when the application reports no resource folder
  fs::path dev_root;                     // the source tree's resources/
};

// The source tree's resources/ folder of the machine that built the program.
fs::path development_root();
// The application's folder (an empty resource_dir counts as none) and the development root.
ResourceRoots resource_roots(const core::AppHandle& app);

struct WallpaperEntry {
  std::string name;
  std::string path;
  bool operator==(const WallpaperEntry&) const = default;
};

struct DeviceScreenRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const DeviceScreenRect&) const = default;
};

struct DeviceFrame {
  std::string id;
  std::string name;
  std::string image;        // relative to the devices folder in devices.json, joined with it when loaded
  std::string screen_mask;  // likewise
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  DeviceScreenRect screen;
  double screen_radius = 0;
  bool operator==(const DeviceFrame&) const = default;
};

// Errors: "Wallpapers directory not found".
Result<fs::path> wallpapers_dir(const ResourceRoots& roots);
// Errors: "Devices directory not found".
Result<fs::path> devices_dir(const ResourceRoots& roots);
// Errors: "Cursors directory not found". Logs where it looked ("[Cursors] ...").
Result<std::string> get_cursors_dir(const ResourceRoots& roots);
Result<std::string> get_cursors_dir(const core::AppHandle& app);

// Errors: "Devices directory not found", "Failed to read devices.json: {}", "Failed to parse devices.json: {}".
Result<std::vector<DeviceFrame>> load_device_frames(const ResourceRoots& roots);
Result<std::vector<DeviceFrame>> load_device_frames(const core::AppHandle& app);

inline constexpr std::string_view EULA_DOCUMENT = "legal/EULA.md";
inline constexpr std::string_view LICENSE_DOCUMENT = "legal/LICENSE.txt";

// The legal document at `relative` under the resource folder, else at `dev_relative` under the
// development root. Errors: "Bundled legal document not found: {}" (with `relative`).
Result<fs::path> legal_document_path(const ResourceRoots& roots, std::string_view relative,
                                     std::string_view dev_relative);

// "rnnoise/sh.rnnn" when one is there; none otherwise (none is shipped).
std::optional<fs::path> rnnoise_model_path(const ResourceRoots& roots);
std::optional<fs::path> rnnoise_model_path(const core::AppHandle& app);

// ---- what the pages may reach ----

// The program's own places: the recordings folder, the resource folders, the configuration and data
// folders, and the temporary folders the program makes.
std::vector<platform::system::PagePlace> program_places(const ResourceRoots& roots);
// Holds the pages (asset addresses and the file commands) to those places and to what the user picks,
// and admits the wallpapers as background pictures (project::set_picture_folders).
void install_page_places(const core::AppHandle& app);

// ---- commands (main thread) ----
Result<std::vector<WallpaperEntry>> list_wallpapers(const ResourceRoots& roots);
// Errors: "Invalid wallpaper name", "Wallpapers directory not found", "Wallpaper not found: {}",
// "Failed to create backgrounds dir: {}", "Failed to copy wallpaper: {}". Answers "backgrounds/{name}".
Result<std::string> apply_project_wallpaper(const ResourceRoots& roots, std::string project_path,
                                            std::string wallpaper_name);
Result<std::string> get_eula_path(const ResourceRoots& roots);
Result<std::string> get_license_path(const ResourceRoots& roots);

// Errors: "File not found: {}", "Failed to run {helper}: {}", "Could not copy file to clipboard: {}".
Result<void> copy_file_to_clipboard(std::string path);
Result<void> copy_file_to_clipboard(std::string path, const platform::system::ClipboardHelper& helper);

// ---- commands (tasks) ----
// A regular file with one name only: a second name (a hard link) reaches a file elsewhere, and the
// program makes none. Errors: "Failed to read file: {}", "Access to {path} is not allowed: it is a file
// with more than one hard link".
Result<std::vector<std::uint8_t>> read_file(std::string path);
// The same rule; a refused file is left as it was. Errors: "Failed to write file: {}", the hard link's.
Result<void> write_file(std::string path, std::vector<std::uint8_t> data);

// ---- the legal documents of the Help menu ----
// Errors: the lookup's, or "Failed to open EULA: {}".
Result<void> open_eula(const ResourceRoots& roots, const platform::system::Opener& opener);
// Errors: the lookup's, or "Failed to open license: {}".
Result<void> open_license_document(const ResourceRoots& roots, const platform::system::Opener& opener);
// The menu handler's part: for "open_eula" and "open_license" opens the document and logs a failure
// as "[Legal] {}"; answers whether the id was one of the two.
bool handle_legal_menu_item(std::string_view menu_id, const core::AppHandle& app,
                            const platform::system::Opener& opener = platform::system::default_opener());

// ---------------------------------------------------------------- recorded input

// The recorded area in points ("recording_bounds.json"; the files' records are the input recorder's).
using RecordingBounds = native_media::input_recorder::RecordingBounds;

// N.json, else the first (in byte order) of "N-*.json"; none without either.
std::optional<fs::path> find_event_file(const fs::path& dir, std::string_view event_name);
// What a line that is not JSON does: the readers fail on the first, the merge passes them over.
enum class BadLines { Fail, Skip };
// A JSON array, or one JSON value per line. Errors: "Failed to parse JSON array: {}",
// "Failed to parse NDJSON: {}" (only with BadLines::Fail).
Result<std::vector<json::Value>> read_json_records(std::string_view text, BadLines bad_lines = BadLines::Fail);
// recording_bounds.json of the directory, when it holds four numbers with width and height above 0.
std::optional<RecordingBounds> read_recording_bounds(const fs::path& dir);
// metadata.json of the directory, else of its parent; none when missing or not JSON.
std::optional<json::Value> read_recorder_metadata(const fs::path& dir);
double process_time_start_from_metadata(const std::optional<json::Value>& metadata);
std::optional<RecordingBounds> display_bounds_from_metadata(const std::optional<json::Value>& metadata);

// The cursor samples of "mousemoves" in file order. Errors: "Failed to read {}: {}" and the record
// reader's texts.
Result<std::vector<models::CursorSample>> load_cursor_data(const fs::path& dir, const RecordingBounds& bounds,
                                                          double offset_ms);
// The clicks of "mouseclicks" and the key events of "keystrokes", sorted by time (stable).
Result<std::vector<models::InputEvent>> load_input_events(const fs::path& dir, const RecordingBounds& bounds,
                                                         double offset_ms);

// Command get_project_input_events {projectPath, sessionStartTimeMs}: "[]" without an inputDir.
Result<std::vector<models::InputEvent>> get_project_input_events(std::string project_path,
                                                                 double session_start_time_ms);

}  // namespace quorvan::commands::files

// ---------------------------------------------------------------- JSON forms

template <>
struct quorvan::json::Record<quorvan::commands::files::WallpaperEntry> {
  using T = quorvan::commands::files::WallpaperEntry;
  static constexpr std::string_view name = "WallpaperEntry";
  static constexpr auto fields = std::tuple{required("name", &T::name), required("path", &T::path)};
};

template <>
struct quorvan::json::Record<quorvan::commands::files::DeviceScreenRect> {
  using T = quorvan::commands::files::DeviceScreenRect;
  static constexpr std::string_view name = "DeviceScreenRect";
  static constexpr auto fields = std::tuple{
      required("x", &T::x), required("y", &T::y), required("width", &T::width), required("height", &T::height)};
};

template <>
struct quorvan::json::Record<quorvan::commands::files::DeviceFrame> {
  using T = quorvan::commands::files::DeviceFrame;
  static constexpr std::string_view name = "DeviceFrame";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("name", &T::name),
      required("image", &T::image),
      required("screenMask", &T::screen_mask),
      required("frameWidth", &T::frame_width),
      required("frameHeight", &T::frame_height),
      required("screen", &T::screen),
      required("screenRadius", &T::screen_radius),
  };
};

namespace quorvan::json {

// devices.json may write a frame (and its screen rectangle) as an object or as an array of its
// values in key order; both read the same record. Writing uses the object form.
template <class T>
struct ObjectOrSequenceCodec {
  static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

  template <class Src, class F>
  static Result<void> read_into(Src& src, T& out, const F& field) {
    using M = typename F::Member;
    auto v = Codec<M>::read(src);
    if (!v) return std::unexpected(std::move(v.error()));
    out.*(field.member) = std::move(*v);
    return {};
  }
  template <class Src>
  static Result<void> read_field(Src& src, T& out, std::size_t index) {
    Result<void> r{};
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((i++ == index ? (void)(r = read_into(src, out, f)) : (void)0), ...); },
               Record<T>::fields);
    return r;
  }
  static std::string_view key_at(std::size_t index) {
    std::string_view k;
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((i++ == index ? (void)(k = f.key) : (void)0), ...); }, Record<T>::fields);
    return k;
  }

  template <class Src>
  static Result<T> read(Src& src) {
    auto t = src.next();
    if (!t) return std::unexpected(std::move(t.error()));
    T out{};
    if (t->kind == Kind::Array) {
      for (std::size_t i = 0; i < N; ++i) {
        auto more = src.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) {
          return src.fail(fmt::format("invalid length {}, expected struct {} with {} elements", i, Record<T>::name, N));
        }
        if (auto r = read_field(src, out, i); !r) return std::unexpected(std::move(r.error()));
      }
      auto more = src.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (*more) return src.fail("trailing characters");
      return out;
    }
    if (t->kind != Kind::Object) return src.fail(invalid_type(*t, fmt::format("struct {}", Record<T>::name)));
    std::array<bool, N> seen{};
    for (;;) {
      auto k = src.next_key();
      if (!k) return std::unexpected(std::move(k.error()));
      if (!*k) break;
      std::size_t index = N;
      for (std::size_t i = 0; i < N; ++i) {
        if (key_at(i) == **k) index = i;
      }
      if (index == N) {
        if (auto s = src.skip(); !s) return std::unexpected(std::move(s.error()));
        continue;
      }
      if (seen[index]) return src.fail(fmt::format("duplicate field `{}`", key_at(index)));
      seen[index] = true;
      if (auto r = read_field(src, out, index); !r) return std::unexpected(std::move(r.error()));
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i]) return src.fail(fmt::format("missing field `{}`", key_at(i)));
    }
    return out;
  }

  template <class W>
  static void write(W& w, const T& x) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
          ((w.key(f.key), Codec<typename std::remove_cvref_t<decltype(f)>::Member>::write(w, x.*(f.member))), ...);
        },
        Record<T>::fields);
    w.end_object();
  }
};

template <>
struct Codec<commands::files::DeviceScreenRect> : ObjectOrSequenceCodec<commands::files::DeviceScreenRect> {};
template <>
struct Codec<commands::files::DeviceFrame> : ObjectOrSequenceCodec<commands::files::DeviceFrame> {};

}  // namespace quorvan::json
