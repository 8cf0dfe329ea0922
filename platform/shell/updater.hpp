#pragma once
// The updater: a release manifest fetched from the configured endpoint over verified TLS, a package
// whose minisign signature must verify against the configured public key before anything is unpacked,
// and never a downgrade. Fails closed: any doubt answers an error and changes nothing.
#include <array>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "platform/shell/context.hpp"

namespace quorvan::platform::shell {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};
struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// The key as configured: Base64 of a whole minisign public-key file, the file's text itself, or its
// key line alone.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// A signature file's text, or Base64 of it.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);
// Checks the key id, the signature over the data and the signature over the trusted comment.
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                             std::span<const std::uint8_t> data);

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  // Only for tests: an extra certificate authority file for the loopback release server.
  std::string extra_ca_file;
  std::string target = "linux-x86_64";
  long timeout_seconds = 60;
};
// Reads {"endpoints": [...], "pubkey": "..."}.
UpdaterSettings updater_settings_from(const json::Value& plugin_settings);

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string date;
  std::string url;
  std::string signature;
};

class Updater {
 public:
  Updater(UpdaterSettings settings, std::string current_version);

  // None when the manifest offers nothing newer than the running version. A stop asked for on `stop`
  // ends a transfer under way (the answer is then an error).
  Result<std::optional<UpdateInfo>> check(std::stop_token stop = {}) const;
  // The package's bytes, only once its signature verified and the signed version is the offered one.
  Result<std::vector<std::uint8_t>> download(const UpdateInfo& update, std::stop_token stop = {}) const;
  // Verifies again (signature and signed version), then unpacks the package (a gzip'd tar) into
  // `dir`/<version>, the folder name made from the parsed version.
  Result<std::filesystem::path> install(const UpdateInfo& update, std::span<const std::uint8_t> package,
                                        const std::filesystem::path& dir) const;

 private:
  Result<std::vector<std::uint8_t>> fetch(const std::string& url, std::size_t limit, std::stop_token stop) const;
  UpdaterSettings settings_;
  std::string current_;
};

// A release's version as the program writes its own: "1.2.3" (no leading zeros), optionally
// "-<pre-release>" of dot-separated non-empty parts of [0-9A-Za-z-]; nothing else (no build part, no
// "/", no ".."). None for any other text. A leading "v" is the caller's to strip.
std::optional<SemVer> parse_release_version(std::string_view text);
// The text of a version ("1.2.3" or "1.2.3-rc.1"), as the updates folder names it.
std::string release_version_text(const SemVer& v);
// The version a signature's trusted comment names: its "version:<v>" field (fields are separated by
// tabs or spaces); none when it names none.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// The release manifest's entry for `target`, when its version is newer than `current`.
Result<std::optional<UpdateInfo>> read_release_manifest(std::string_view text, std::string_view target,
                                                        std::string_view current);

// Where packages are unpacked: $XDG_DATA_HOME (or ~/.local/share)/<identifier>/updates.
std::filesystem::path update_staging_dir(std::string_view identifier);

}  // namespace quorvan::platform::shell
