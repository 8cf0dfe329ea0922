#pragma once
// Helpers of the two schemes that serve pages ("app") and local files ("asset"): media types, byte
// ranges (so that a video element can seek), address decoding.
#include <cstdint>
#include <optional>
#include <vector>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvan::platform::shell {

// The media type of a file by its extension (case-insensitive); "application/octet-stream" otherwise.
std::string_view mime_type_for(std::string_view path);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  std::uint64_t length() const { return end - start + 1; }
};
// A "Range" header against a file of `size` bytes: none when the header is absent or not a single
// byte range we honour (the whole file is then served); an error when the range cannot be satisfied.
// Forms: "bytes=a-b", "bytes=a-", "bytes=-n".
Result<std::optional<ByteRange>> parse_range(std::string_view header, std::uint64_t size);

// "%2F" -> "/"; none for a broken escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view s);
std::string percent_encode(std::string_view s);

// The page path of an "app://localhost/..." address: "index.html" for "/", the query and fragment cut.
std::optional<std::string> app_page_path(std::string_view uri);
// The local path of an "asset://localhost/<encoded absolute path>" address.
std::optional<std::string> asset_file_path(std::string_view uri);

// A local file opened for an "asset" address: the scope (allow/deny path patterns) is checked on the
// resolved path, and only regular files with one name are opened. `status` is 200 with an open `fd`
// (the caller closes it), else 400 (not an asset address), 403 (outside the scope, or a file with more
// than one hard link) or 404 (missing, not a file).
struct AssetFile {
  int status = 0;
  int fd = -1;
  std::uint64_t size = 0;
  std::string path;  // the resolved path
};
AssetFile open_asset(std::string_view uri, const std::vector<std::string>& allow, const std::vector<std::string>& deny);
// The same with the scope as a test on the resolved path.
AssetFile open_asset(std::string_view uri, const std::function<bool(const std::filesystem::path&)>& admitted);

}  // namespace quorvan::platform::shell
