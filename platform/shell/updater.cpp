#include "platform/shell/updater.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/system/process.hpp"

namespace quorvan::platform::shell {

namespace fs = std::filesystem;

namespace {
std::shared_ptr<spdlog::logger> logger() {
  static std::shared_ptr<spdlog::logger> l = [] {
    auto existing = spdlog::get("updater");
    return existing ? existing : spdlog::default_logger()->clone("updater");
  }();
  return l;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text = text.substr(nl + 1);
  }
  return out;
}

void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}
}  // namespace

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  init_sodium();
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  text = trim(text);
  std::string decoded_file;
  if (!text.starts_with("untrusted comment:") && text.size() != 56) {
    // Base64 of the whole key file.
    auto bytes = base64_decode(text);
    if (!bytes) return fail("The updater's public key is not valid Base64");
    decoded_file.assign(bytes->begin(), bytes->end());
    text = trim(decoded_file);
  }
  std::string_view key_line = text;
  if (text.starts_with("untrusted comment:")) {
    auto ls = lines_of(text);
    if (ls.size() < 2) return fail("The updater's public key is incomplete");
    key_line = trim(ls[1]);
  }
  auto raw = base64_decode(key_line);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail("The updater's public key is not a minisign Ed25519 key");
  MinisignPublicKey k;
  std::copy(raw->begin() + 2, raw->begin() + 10, k.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), k.key.begin());
  return k;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  text = trim(text);
  std::string decoded_file;
  if (!text.starts_with("untrusted comment:")) {
    auto bytes = base64_decode(text);
    if (!bytes) return fail("The update signature is not valid Base64");
    decoded_file.assign(bytes->begin(), bytes->end());
    text = trim(decoded_file);
  }
  auto ls = lines_of(text);
  if (ls.size() < 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with("trusted comment: "))
    return fail("The update signature is not a minisign signature");
  auto sig = base64_decode(trim(ls[1]));
  if (!sig || sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D'))
    return fail("The update signature is not a minisign Ed25519 signature");
  auto global = base64_decode(trim(ls[3]));
  if (!global || global->size() != 64) return fail("The update signature's trusted comment is not signed");
  MinisignSignature s;
  s.prehashed = (*sig)[1] == 'D';
  std::copy(sig->begin() + 2, sig->begin() + 10, s.key_id.begin());
  std::copy(sig->begin() + 10, sig->end(), s.signature.begin());
  s.trusted_comment = std::string(ls[2].substr(std::string_view("trusted comment: ").size()));
  std::copy(global->begin(), global->end(), s.global_signature.begin());
  return s;
}

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                             std::span<const std::uint8_t> data) {
  init_sodium();
  if (key.key_id != sig.key_id) return fail("The update was signed with another key");
  int rc = 0;
  if (sig.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (rc != 0) return fail("The update package's signature does not verify");
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return fail("The update signature's trusted comment does not verify");
  return ok();
}

std::optional<SemVer> parse_release_version(std::string_view text) {
  auto dash = text.find('-');
  std::string_view core = text.substr(0, dash);
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    std::string_view n = i < 2 ? core.substr(0, dot) : core;
    if ((i < 2 && dot == std::string_view::npos) || n.empty() || n.size() > 9 || (n.size() > 1 && n[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : n) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    *parts[i] = value;
    if (i < 2) core = core.substr(dot + 1);
  }
  if (dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    if (pre.empty() || pre.size() > 64) return std::nullopt;
    std::string_view rest = pre;
    while (true) {
      auto dot = rest.find('.');
      std::string_view part = rest.substr(0, dot);
      if (part.empty()) return std::nullopt;
      for (char c : part)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
      if (dot == std::string_view::npos) break;
      rest = rest.substr(dot + 1);
    }
    v.pre = std::string(pre);
  }
  return v;
}

std::string release_version_text(const SemVer& v) {
  std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  if (!v.pre.empty()) out += "-" + v.pre;
  return out;
}

std::optional<std::string> signed_version(std::string_view comment) {
  while (!comment.empty()) {
    auto cut = comment.find_first_of(" \t");
    std::string_view field = comment.substr(0, cut);
    if (field.starts_with("version:")) return std::string(field.substr(8));
    if (cut == std::string_view::npos) break;
    comment = comment.substr(cut + 1);
  }
  return std::nullopt;
}

namespace {
// The signature covers the trusted comment, and the comment names the version: a correctly signed
// package of one release cannot be offered as another.
Result<void> check_signed_version(const MinisignSignature& sig, std::string_view offered) {
  auto named = signed_version(sig.trusted_comment);
  if (!named) return fail("The update signature does not name the version it signs");
  auto a = parse_release_version(*named);
  auto b = parse_release_version(offered);
  if (!a || !b || release_version_text(*a) != release_version_text(*b))
    return fail(fmt::format("The update is signed as version {}, not the offered {}", *named, offered));
  return ok();
}
}  // namespace

UpdaterSettings updater_settings_from(const json::Value& v) {
  UpdaterSettings s;
  if (const auto* e = v.find("endpoints"); e && e->is_array())
    for (const auto& x : e->as_array())
      if (x.is_string()) s.endpoints.push_back(x.as_string());
  if (const auto* k = v.find("pubkey"); k && k->is_string()) s.pubkey = k->as_string();
  return s;
}

Result<std::optional<UpdateInfo>> read_release_manifest(std::string_view text, std::string_view target,
                                                        std::string_view current) {
  auto v = json::parse(text);
  if (!v) return fail(fmt::format("The release manifest does not read: {}", v.error()));
  const json::Value* version = v->find("version");
  if (!version || !version->is_string()) return fail("The release manifest has no version");
  std::string ver = version->as_string();
  if (ver.starts_with('v')) ver.erase(0, 1);
  auto offered = parse_release_version(ver);
  if (!offered) return fail(fmt::format("The release manifest's version {} is not a version", ver));
  auto running = parse_semver(current);
  if (!running) return fail(fmt::format("The running version {} is not a version", current));
  // Only ever forward: an equal or older release is no update.
  if (compare_semver(*offered, *running) <= 0) return std::optional<UpdateInfo>{};
  const json::Value* platforms = v->find("platforms");
  const json::Value* entry = platforms ? platforms->find(target) : nullptr;
  if (!entry) return fail(fmt::format("The release offers no package for {}", target));
  const json::Value* url = entry->find("url");
  const json::Value* sig = entry->find("signature");
  if (!url || !url->is_string() || !sig || !sig->is_string())
    return fail("The release manifest's package entry needs a url and a signature");
  UpdateInfo u;
  u.version = release_version_text(*offered);
  u.current_version = std::string(current);
  u.url = url->as_string();
  u.signature = sig->as_string();
  if (const auto* n = v->find("notes"); n && n->is_string()) u.notes = n->as_string();
  if (const auto* d = v->find("pub_date"); d && d->is_string()) u.date = d->as_string();
  return std::optional<UpdateInfo>{u};
}

Updater::Updater(UpdaterSettings settings, std::string current_version)
    : settings_(std::move(settings)), current_(std::move(current_version)) {}

namespace {
struct Sink {
  std::vector<std::uint8_t>* out;
  std::size_t limit;
  bool over = false;
};
std::size_t write_cb(char* p, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::size_t len = size * n;
  if (s->out->size() + len > s->limit) {
    s->over = true;
    return 0;
  }
  s->out->insert(s->out->end(), p, p + len);
  return len;
}
// Called by the transfer about once a second and whenever data moves: non-zero ends it.
int stop_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}
}  // namespace

Result<std::vector<std::uint8_t>> Updater::fetch(const std::string& url, std::size_t limit,
                                                 std::stop_token stop) const {
  if (!url.starts_with("https://")) return fail(fmt::format("The updater only uses https addresses: {}", url));
  // A host under the reserved ".invalid" domain is a placeholder: nothing is asked of the network.
  std::string_view host = std::string_view(url).substr(8);
  host = host.substr(0, host.find_first_of("/:?#"));
  if (host.ends_with(".invalid") || host == "invalid")
    return fail(fmt::format("No release is published at {}: the update endpoint is a placeholder", url));
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return fail("The updater could not start an HTTP request");
  std::vector<std::uint8_t> body;
  Sink sink{&body, limit};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.extra_ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings_.extra_ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, settings_.timeout_seconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Quorvan-updater");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stop_cb);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
  if (stop.stop_requested()) {
    curl_easy_cleanup(c);
    return fail(fmt::format("The transfer from {} was stopped: the program is ending", url));
  }
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  if (sink.over) return fail(fmt::format("The download from {} is larger than allowed", url));
  if (rc == CURLE_ABORTED_BY_CALLBACK)
    return fail(fmt::format("The transfer from {} was stopped: the program is ending", url));
  if (rc != CURLE_OK)
    return fail(fmt::format("Could not reach {}: {}", url, errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  if (status != 200) return fail(fmt::format("{} answered HTTP {}", url, status));
  return body;
}

Result<std::optional<UpdateInfo>> Updater::check(std::stop_token stop) const {
  if (settings_.endpoints.empty()) return fail("The updater has no endpoint");
  // Refuse to look for updates we could not verify.
  auto key = parse_minisign_public_key(settings_.pubkey);
  if (!key) return fail(key.error());
  std::string last_error;
  for (const auto& endpoint : settings_.endpoints) {
    auto body = fetch(endpoint, 1 << 20, stop);
    if (!body) {
      last_error = body.error();
      logger()->error("[Updater] {}", last_error);
      continue;
    }
    std::string text(body->begin(), body->end());
    return read_release_manifest(text, settings_.target, current_);
  }
  return fail(last_error);
}

Result<std::vector<std::uint8_t>> Updater::download(const UpdateInfo& update, std::stop_token stop) const {
  auto key = parse_minisign_public_key(settings_.pubkey);
  if (!key) return fail(key.error());
  auto sig = parse_minisign_signature(update.signature);
  if (!sig) return fail(sig.error());
  auto body = fetch(update.url, std::size_t{1} << 30, stop);
  if (!body) return fail(body.error());
  if (auto v = verify_minisign(*key, *sig, *body); !v) return fail(v.error());
  if (auto v = check_signed_version(*sig, update.version); !v) return fail(v.error());
  return body;
}

Result<fs::path> Updater::install(const UpdateInfo& update, std::span<const std::uint8_t> package,
                                  const fs::path& dir) const {
  // The bytes handed in are verified again here: nothing is unpacked that does not verify.
  auto key = parse_minisign_public_key(settings_.pubkey);
  if (!key) return fail(key.error());
  auto sig = parse_minisign_signature(update.signature);
  if (!sig) return fail(sig.error());
  if (auto v = verify_minisign(*key, *sig, package); !v) return fail(v.error());
  auto offered = parse_release_version(update.version);
  if (!offered) return fail(fmt::format("The update's version {} is not a version", update.version));
  auto running = parse_semver(current_);
  if (!running || compare_semver(*offered, *running) <= 0)
    return fail(fmt::format("Refusing to install {} over {}", update.version, current_));
  if (auto v = check_signed_version(*sig, update.version); !v) return fail(v.error());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("Failed to create {}: {}", dir.string(), ec.message()));
  // The folder's name is made from the parsed version: digits, dots, letters and dashes only.
  fs::path target = dir / release_version_text(*offered);
  fs::path work = dir / fmt::format(".unpack-{}", std::random_device{}());
  fs::create_directories(work, ec);
  if (ec) return fail(fmt::format("Failed to create {}: {}", work.string(), ec.message()));
  fs::path archive = work / "package.tar.gz";
  {
    std::ofstream f(archive, std::ios::binary);
    f.write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));
    if (!f) {
      fs::remove_all(work, ec);
      return fail(fmt::format("Failed to write {}", archive.string()));
    }
  }
  fs::path tree = work / "tree";
  fs::create_directories(tree, ec);
  auto r = system::run({"tar", "-xzf", archive.string(), "-C", tree.string(), "--no-same-owner",
                        "--no-same-permissions"},
                       {.limit = std::chrono::seconds(120)});
  if (!r || !r->success) {
    std::string why = r ? std::string(trim(r->err)) : r.error();
    fs::remove_all(work, ec);
    return fail(fmt::format("Failed to unpack the update: {}", why));
  }
  fs::remove_all(target, ec);
  fs::rename(tree, target, ec);
  std::error_code ignore;
  fs::remove_all(work, ignore);
  if (ec) return fail(fmt::format("Failed to move the update into place: {}", ec.message()));
  return target;
}

fs::path update_staging_dir(std::string_view identifier) {
  fs::path base;
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && d[0] == '/') base = d;
  else if (const char* h = std::getenv("HOME"); h && *h) base = fs::path(h) / ".local" / "share";
  else base = fs::temp_directory_path();
  return base / std::string(identifier) / "updates";
}

}  // namespace quorvan::platform::shell
