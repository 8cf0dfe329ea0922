// The updater against a release server of our own on the loopback interface, over TLS with a
// certificate made here, with packages signed by a key pair made here (minisign).
#include <httplib.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json/value.hpp"
#include "platform/system/process.hpp"
#include "platform/shell/updater.hpp"

namespace {

using namespace quorvan::platform::shell;
namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::string s = read_text(p);
  return std::vector<std::uint8_t>(s.begin(), s.end());
}
void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::string base64(const std::string& s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

void run(const std::vector<std::string>& argv) {
  auto r = quorvan::platform::system::run(argv, {.limit = std::chrono::seconds(60)});
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->success) << argv[0] << ": " << r->err;
}

// Whether `program` is an executable file in one of PATH's folders.
bool have(const char* program) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= folders.size();) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::string dir = folders.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

class Updates : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("minisign") || !have("openssl") || !have("tar")) GTEST_SKIP() << "minisign, openssl and tar are needed";
    dir_ = fs::temp_directory_path() / ("quorvan-updater-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "content");
    // A release signing key and a stranger's key.
    run({"minisign", "-G", "-W", "-p", (dir_ / "release.pub").string(), "-s", (dir_ / "release.key").string()});
    run({"minisign", "-G", "-W", "-p", (dir_ / "other.pub").string(), "-s", (dir_ / "other.key").string()});
    // The server's certificate, and one of another authority.
    for (const char* name : {"server", "stranger"})
      run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
           "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", (dir_ / (std::string(name) + ".key.pem")).string(),
           "-out", (dir_ / (std::string(name) + ".pem")).string()});
    // The package: a tree with the new program in it.
    write_text(dir_ / "content" / "quorvan", "#!/bin/sh\necho new\n");
    run({"tar", "-czf", (dir_ / "package.tar.gz").string(), "-C", (dir_ / "content").string(), "."});
    package_ = read_bytes(dir_ / "package.tar.gz");
    signature_ = sign("release", "package.tar.gz", "version:0.1.6");
    start_server("server");
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The minisign signature file of `file`, Base64-encoded as the manifest carries it; the release
  // names its version in the trusted comment.
  std::string sign(const std::string& key, const std::string& file, const std::string& comment = "version:0.1.6") {
    fs::path sig = dir_ / (file + "." + key + ".minisig");
    run({"minisign", "-S", "-s", (dir_ / (key + ".key")).string(), "-m", (dir_ / file).string(), "-x", sig.string(),
         "-t", comment});
    return base64(read_text(sig));
  }

  void start_server(const std::string& cert) {
    server_ = std::make_unique<httplib::SSLServer>((dir_ / (cert + ".pem")).c_str(), (dir_ / (cert + ".key.pem")).c_str());
    server_->Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> g(lock_);
      res.set_content(manifest_, "application/json");
    });
    server_->Get("/package.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> g(lock_);
      res.set_content(std::string(served_package_.begin(), served_package_.end()), "application/gzip");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 100 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    publish("0.1.6", signature_, package_);
  }

  void publish(const std::string& version, const std::string& signature, const std::vector<std::uint8_t>& package) {
    std::lock_guard<std::mutex> g(lock_);
    manifest_ = R"({"version":")" + version + R"(","notes":"Fixes","pub_date":"2026-01-01T00:00:00Z","platforms":{"linux-x86_64":{"url":")" +
                base_url() + R"(/package.tar.gz","signature":")" + signature + R"("}}})";
    served_package_ = package;
  }

  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  Updater updater(const std::string& key = "release", bool trust_server = true, std::string current = "0.1.5") {
    UpdaterSettings s;
    s.endpoints = {base_url() + "/latest.json"};
    s.pubkey = base64(read_text(dir_ / (key + ".pub")));
    if (trust_server) s.extra_ca_file = (dir_ / "server.pem").string();
    s.timeout_seconds = 20;
    return Updater(s, std::move(current));
  }

  fs::path dir_;
  std::vector<std::uint8_t> package_;
  std::string signature_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex lock_;
  std::string manifest_;
  std::vector<std::uint8_t> served_package_;
};

TEST_F(Updates, AVerifiedNewerPackageIsUnpacked) {
  auto u = updater();
  auto found = u.check();
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.1.6");
  EXPECT_EQ((*found)->notes, "Fixes");
  auto bytes = u.download(**found);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  auto installed = u.install(**found, *bytes, dir_ / "staging");
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, dir_ / "staging" / "0.1.6");
  EXPECT_EQ(read_text(dir_ / "staging" / "0.1.6" / "quorvan"), "#!/bin/sh\necho new\n");
}

TEST_F(Updates, ATamperedPackageIsRefusedBeforeAnythingIsUnpacked) {
  auto tampered = package_;
  tampered[tampered.size() / 2] ^= 0x01;
  publish("0.1.6", signature_, tampered);
  auto u = updater();
  auto found = u.check();
  ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "" : found.error());
  auto bytes = u.download(**found);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), "The update package's signature does not verify");
  // Handed the bytes anyway, install refuses them too and leaves no trace.
  auto installed = u.install(**found, tampered, dir_ / "staging");
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), "The update package's signature does not verify");
  EXPECT_FALSE(fs::exists(dir_ / "staging" / "0.1.6"));
}

TEST_F(Updates, SignaturesOfOtherKeysOrWithAlteredCommentsAreRefused) {
  // Signed by a stranger.
  publish("0.1.6", sign("other", "package.tar.gz"), package_);
  auto u = updater();
  auto found = u.check();
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(u.download(**found).error(), "The update was signed with another key");
  // The trusted comment changed after signing.
  auto sig = parse_minisign_signature(signature_);
  ASSERT_TRUE(sig.has_value()) << sig.error();
  auto key = parse_minisign_public_key(base64(read_text(dir_ / "release.pub")));
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_TRUE(verify_minisign(*key, *sig, package_).has_value());
  sig->trusted_comment += " (tampered)";
  EXPECT_EQ(verify_minisign(*key, *sig, package_).error(), "The update signature's trusted comment does not verify");
  // Garbage in the manifest's signature field.
  publish("0.1.6", "bm90IGEgc2lnbmF0dXJl", package_);
  found = u.check();
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(u.download(**found).error(), "The update signature is not a minisign signature");
}

TEST_F(Updates, NeverADowngrade) {
  for (const char* offered : {"0.1.5", "0.1.4", "0.0.9"}) {
    publish(offered, signature_, package_);
    auto found = updater().check();
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_FALSE(found->has_value()) << offered;
  }
  UpdateInfo old{"0.1.4", "0.1.5", "", "", base_url() + "/package.tar.gz", signature_};
  EXPECT_EQ(updater().install(old, package_, dir_ / "staging").error(), "Refusing to install 0.1.4 over 0.1.5");
}

TEST_F(Updates, AVersionNeverLeavesTheUpdatesFolder) {
  // A folder beside the updates folder, which the hostile versions aim at.
  fs::create_directories(dir_ / "victim");
  write_text(dir_ / "victim" / "keep.txt", "mine");
  fs::create_directories(dir_ / "staging");
  const char* hostile[] = {"0.3.0-a/../../victim", "0.3.0-a/../../../../victim", "0.3.0-../victim", "0.3.0-a..b",
                           "0.3.0-a/b",           "0.3.0+build",                "0.3.0-",          "0.3.0-a.",
                           "0.3.0-a b",           "0.3.0-a\n",                  "0.3",             "00.3.0",
                           "0.3.0.1",             "../0.3.0",                   "0.3.0-\u00e9"};
  for (const char* version : hostile) {
    SCOPED_TRACE(version);
    const std::string signature = sign("release", "package.tar.gz", "version:0.3.0");
    std::string manifest = R"({"version":)" + quorvan::json::write_compact(quorvan::json::Value(std::string(version))) +
                           R"(,"platforms":{"linux-x86_64":{"url":"https://127.0.0.1/p.tar.gz","signature":"c2ln"}}})";
    auto read = read_release_manifest(manifest, "linux-x86_64", "0.1.5");
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().find("is not a version"), std::string::npos) << read.error();
    // Handed to install directly, with a package signed for it, it is refused as well.
    const std::string text = version;
    UpdateInfo u{text, "0.1.5", "", "", base_url() + "/package.tar.gz", signature};
    auto installed = updater().install(u, package_, dir_ / "staging");
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), "The update's version " + text + " is not a version");
    EXPECT_EQ(read_text(dir_ / "victim" / "keep.txt"), "mine");
    EXPECT_TRUE(fs::is_empty(dir_ / "staging"));
  }
  // A pre-release of the program's own form is a folder of that name.
  const std::string rc = sign("release", "package.tar.gz", "timestamp:1767225600\tversion:0.2.0-rc.1");
  publish("0.2.0-rc.1", rc, package_);
  auto u = updater();
  auto found = u.check();
  ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "" : found.error());
  auto bytes = u.download(**found);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  auto installed = u.install(**found, *bytes, dir_ / "staging");
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, dir_ / "staging" / "0.2.0-rc.1");
}

TEST_F(Updates, TheSignatureBindsTheVersion) {
  struct Case {
    const char* name;
    std::string comment;
    std::string error;
  };
  const Case cases[] = {
      {"an old release offered as a new one", "version:0.1.6", "The update is signed as version 0.1.6, not the offered 0.9.0"},
      {"no version named", "quorvan test release", "The update signature does not name the version it signs"},
      {"a version that is no version", "version:0.9.0/..", "The update is signed as version 0.9.0/.., not the offered 0.9.0"},
      {"a prefix of the offered one", "version:0.9", "The update is signed as version 0.9, not the offered 0.9.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string signature = sign("release", "package.tar.gz", c.comment);
    publish("0.9.0", signature, package_);
    auto u = updater();
    auto found = u.check();
    ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "" : found.error());
    auto bytes = u.download(**found);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), c.error);
    // The verified bytes handed to install anyway: refused, nothing unpacked.
    auto installed = u.install(**found, package_, dir_ / "staging");
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_FALSE(fs::exists(dir_ / "staging" / "0.9.0"));
  }
  // Signed for the version offered, it installs.
  publish("0.9.0", sign("release", "package.tar.gz", "version:0.9.0 file:package.tar.gz"), package_);
  auto u = updater();
  auto found = u.check();
  ASSERT_TRUE(found.has_value() && found->has_value());
  auto bytes = u.download(**found);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_TRUE(u.install(**found, *bytes, dir_ / "staging").has_value());
}

TEST(ReleaseVersions, TheProgramsOwnForm) {
  const std::pair<const char*, const char*> good[] = {
      {"0.1.0", "0.1.0"}, {"10.20.30", "10.20.30"}, {"1.0.0-rc.1", "1.0.0-rc.1"}, {"1.0.0-x-y.2", "1.0.0-x-y.2"}};
  for (const auto& [in, out] : good) {
    auto v = parse_release_version(in);
    ASSERT_TRUE(v.has_value()) << in;
    EXPECT_EQ(release_version_text(*v), out);
  }
  EXPECT_EQ(signed_version("timestamp:1\tversion:1.2.3\tfile:x"), std::optional<std::string>("1.2.3"));
  EXPECT_EQ(signed_version("release 1.2.3"), std::nullopt);
}

TEST_F(Updates, TheServerMustProveItsName) {
  auto found = updater("release", /*trust_server=*/false).check();
  ASSERT_FALSE(found.has_value());
  EXPECT_NE(found.error().find("Could not reach"), std::string::npos) << found.error();
  UpdaterSettings plain;
  plain.endpoints = {"http://127.0.0.1:" + std::to_string(port_) + "/latest.json"};
  plain.pubkey = base64(read_text(dir_ / "release.pub"));
  EXPECT_EQ(Updater(plain, "0.1.5").check().error(),
            "The updater only uses https addresses: http://127.0.0.1:" + std::to_string(port_) + "/latest.json");
}

TEST(UpdaterSettings, ThePlaceholderEndpointFailsClosed) {
  UpdaterSettings s;
  s.endpoints = {"https://releases.quorvan.invalid/latest.json"};
  s.pubkey = "not a key";
  // Without a usable key nothing is even fetched.
  EXPECT_EQ(Updater(s, "0.1.5").check().error(), "The updater's public key is not valid Base64");
  // With a key, the reserved host is refused without a look-up.
  s.pubkey = "RWTdzA3BfHPiKeVw4ieWl99Ye8QJ3U1Lu7WTs/s09oWWBkpOB0C80hOj";
  EXPECT_EQ(Updater(s, "0.1.5").check().error(),
            "No release is published at https://releases.quorvan.invalid/latest.json: the update endpoint is a placeholder");
  s.pubkey = "";
  s.endpoints.clear();
  EXPECT_EQ(Updater(s, "0.1.5").check().error(), "The updater has no endpoint");
}

TEST(ReleaseManifest, Reading) {
  EXPECT_FALSE(read_release_manifest("{", "linux-x86_64", "0.1.5").has_value());
  EXPECT_EQ(read_release_manifest(R"({"notes":"x"})", "linux-x86_64", "0.1.5").error(), "The release manifest has no version");
  EXPECT_EQ(read_release_manifest(R"({"version":"0.2.0","platforms":{}})", "linux-x86_64", "0.1.5").error(),
            "The release offers no package for linux-x86_64");
  auto r = read_release_manifest(
      R"({"version":"v0.2.0","platforms":{"linux-x86_64":{"url":"https://h/p.tar.gz","signature":"c2ln"}}})", "linux-x86_64",
      "0.1.5");
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->version, "0.2.0");
}

}  // namespace
