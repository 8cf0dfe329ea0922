// The cloud area against real parts on this machine: the loopback sign-in server visited by raw
// sockets and by a browser stand-in, the Secret Service that scripts/test starts (gnome-keyring on the
// private session bus), a fake cloud service of our own (cpp-httplib) and a real tus server (Node,
// tus-peer/); the commands also through quorvan-invoke with their "quorvan-upload-progress" events.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/cloud.hpp"
#include "commands/process_util.hpp"
#include "base/json/value.hpp"
#include "platform/keychain/keychain.hpp"
#include "support/env.hpp"
#include "support/fake_cloud_service.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace cloud = quorvan::commands::cloud;
namespace net = quorvan::platform::net;
namespace keychain = quorvan::platform::keychain;
namespace json = quorvan::json;
namespace core = quorvan::core;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvan::testing::ScopedEnv;

// ---------------------------------------------------------------- helpers

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void spit(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}
// A file of `size` pseudo-random bytes (a fixed seed: the same bytes every run).
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, size - i));
  }
  return s;
}

// The Secret Service on the session bus, asked once.
std::optional<std::string> keyring_missing() {
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    auto r = keychain::count_credentials(cloud::DEVICE_TOKEN_ACCOUNT);
    if (!r) return "no Secret Service on the session bus (scripts/test starts gnome-keyring): " + r.error();
    return std::nullopt;
  }();
  return why;
}
#define REQUIRE_KEYRING()                                         \
  do {                                                            \
    if (auto why = keyring_missing()) GTEST_SKIP() << *why;       \
  } while (0)

// Keeps every event it is given; a hook may act on one as it is emitted (on the upload's thread).
class RecordingSink : public core::EventSink {
 public:
  void emit(std::string_view event, std::string_view payload_json) override {
    std::function<void(const json::Value&)> hook;
    {
      std::lock_guard<std::mutex> g(lock_);
      events_.push_back(std::string(event) + " " + std::string(payload_json));
      hook = on_event;
    }
    if (hook) hook(json::parse(payload_json).value_or(json::Value()));
  }
  void emit_to(std::string_view, std::string_view, std::string_view) override {}
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }
  std::function<void(const json::Value&)> on_event;

 private:
  std::mutex lock_;
  std::vector<std::string> events_;
};

std::string progress(const char* phase, const char* value) {
  return fmt::format("quorvan-upload-progress {{\"phase\":\"{}\",\"progress\":{}}}", phase, value);
}

// One raw HTTP exchange with the loopback server: the answer's bytes, or "(not answered)" when nothing
// listens any more or the connection closed without an answer.
std::string raw_exchange(std::uint16_t port, std::string_view request, std::chrono::milliseconds limit = 5s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "(not answered)";
  }
  std::string_view rest = request;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may stop reading a request it refuses
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string answer;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer.empty() ? "(not answered)" : answer;
}
std::string get(std::uint16_t port, std::string_view target) {
  return raw_exchange(port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target));
}
// The message of a page the sign-in server answered (other answers: their first line).
std::string page_message(const std::string& answer) {
  const auto a = answer.find("<h2>");
  const auto b = answer.find("</h2>");
  if (a == std::string::npos || b == std::string::npos) return answer.substr(0, answer.find("\r\n"));
  return answer.substr(a + 4, b - a - 4);
}

// ---------------------------------------------------------------- fake cloud service

using quorvan::testing::FakeService;

// ---------------------------------------------------------------- real tus server

// node tus-peer/server.mjs, killed and reaped when it goes.
class TusPeer {
 public:
  static std::optional<std::string> missing() {
    if (::access("/usr/bin/node", X_OK) != 0) return "Node is not installed (scripts/setup installs nodejs)";
    if (!fs::exists(fs::path(QUORVAN_TUS_PEER_DIR) / "node_modules" / "@tus" / "server")) {
      return "the tus peer's packages are not installed (scripts/setup runs npm ci in tests/commands/cloud/tus-peer)";
    }
    return std::nullopt;
  }

  // Starts it on `port` (0: any free one); the error is why it did not come up.
  quorvan::Result<std::uint16_t> start(const fs::path& dir, const fs::path& log, std::uint16_t port = 0) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe"));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args{"/usr/bin/node", (fs::path(QUORVAN_TUS_PEER_DIR) / "server.mjs").string(), "--dir",
                                  dir.string(),    "--log",  log.string(), "--port", std::to_string(port)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      return std::unexpected(std::string("node could not be started"));
    }
    std::string line;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (!line.starts_with("listening ")) {
      stop();
      return std::unexpected("the tus peer did not start: " + line);
    }
    return static_cast<std::uint16_t>(std::stoi(line.substr(10)));
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  ~TusPeer() { stop(); }

 private:
  pid_t pid_ = -1;
};


// ---------------------------------------------------------------- a keyring of one test's own

// A session bus and gnome-keyring on it, both children of the test, stopped and reaped when it goes.
// For the cases that change the keyring's state (locking it) without touching the shared one.
class PrivateKeyring {
 public:
  // `service` is the program that takes the Secret Service's name (gnome-keyring unless a test brings
  // its own).
  quorvan::Result<std::string> start(const fs::path& dir, std::vector<std::string> service = {
                                                              "/usr/bin/gnome-keyring-daemon", "--foreground",
                                                              "--unlock", "--components=secrets"}) {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return quorvan::fail("pipe");
    bus_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, {}, "/dev/null",
                 out[1]);
    ::close(out[1]);
    std::string line;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (bus_ > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (line.find('\n') == std::string::npos) return quorvan::fail("dbus-daemon did not start");
    address_ = line.substr(0, line.find('\n'));
    spit(dir / "password", "private-test");
    keyring_ = spawn(std::move(service),
                     {"DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + (dir / "home").string(),
                      "XDG_RUNTIME_DIR=" + (dir / "run").string()},
                     (dir / "password").string(), -1);
    if (keyring_ <= 0) return quorvan::fail("the Secret Service could not be started");
    for (int i = 0; i < 100; ++i) {
      auto r = dbus_send({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                          "string:org.freedesktop.secrets"});
      if (r.find("boolean true") != std::string::npos) return address_;
      std::this_thread::sleep_for(100ms);
    }
    return quorvan::fail("nothing took the Secret Service name");
  }
  std::string dbus_send(std::vector<std::string> args) {
    args.insert(args.begin(), {"--bus=" + address_, "--print-reply"});
    auto r = quorvan::commands::process_util::run_with_timeout("dbus-send", args, 10);
    return r ? r->out + r->err : r.error();
  }
  ~PrivateKeyring() {
    for (pid_t pid : {keyring_, bus_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }

 private:
  // The environment of this process with `set` ("NAME=value") put over it, DISPLAY left out (no
  // unlock prompt may open).
  static pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& set, const std::string& in,
                     int out) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const std::string name = kv.substr(0, kv.find('='));
      bool replaced = name == "DISPLAY";
      for (const auto& s : set) replaced = replaced || s.substr(0, s.find('=')) == name;
      if (!replaced) env.push_back(kv);
    }
    for (const auto& s : set) env.push_back(s);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }
  pid_t bus_ = -1, keyring_ = -1;
  std::string address_;
};

// ---------------------------------------------------------------- fixture

class Cloud : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = quorvan::testing::make_temp_dir("cloud");
    env_.set("HOME", (root_ / "home").string());
    env_.set("XDG_CONFIG_HOME", (root_ / "home" / ".config").string());
    env_.set("QUORVAN_API_BASE", service_.base());
    fs::create_directories(root_ / "home");
    account_file_ = root_ / "home" / ".config" / "com.dorn.quorvan" / "account.json";
    sink_ = std::make_shared<RecordingSink>();
    app_.events = sink_;
    if (!keyring_missing()) (void)keychain::delete_credential(cloud::DEVICE_TOKEN_ACCOUNT);
  }
  void TearDown() override {
    for (auto& t : browsers_) t.join();
    if (!keyring_missing()) (void)keychain::delete_credential(cloud::DEVICE_TOKEN_ACCOUNT);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The sign-in page of the fake service: sends the browser back to the callback with this answer.
  void sign_in_page_answers(std::string token, std::string email) {
    service_.on_auth = [token, email](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(fmt::format("http://127.0.0.1:{}/callback?state={}&token={}&email={}",
                                   req.get_param_value("port"), req.get_param_value("state"), token, email));
    };
  }
  // An opener that visits the address as a browser does, on a thread of its own.
  quorvan::platform::system::Opener browser() {
    return [this](const std::string& url) -> quorvan::Result<void> {
      opened_.push_back(url);
      browsers_.emplace_back([this, url] {
        httplib::Client client(service_.base());
        client.set_follow_location(true);
        client.set_read_timeout(10);
        auto res = client.Get(url.substr(service_.base().size()));
        std::lock_guard<std::mutex> g(pages_lock_);
        pages_.push_back(res ? page_message(res->body) : "(no answer)");
      });
      return quorvan::ok();
    };
  }

  fs::path root_;
  ScopedEnv env_;
  FakeService service_;
  fs::path account_file_;
  std::shared_ptr<RecordingSink> sink_;
  core::AppHandle app_;
  std::vector<std::string> opened_;
  std::vector<std::thread> browsers_;
  std::mutex pages_lock_;
  std::vector<std::string> pages_;
};

// ---------------------------------------------------------------- the wait for the browser

TEST(CallbackWait, TheFirstCallbackWithTheRightStateDecidesTheAttempt) {
  const std::string state = cloud::make_state_value();
  struct Case {
    std::string name;
    std::vector<std::string> targets;  // requested one after the other
    std::vector<std::string> pages;    // what each request got
    std::string answer;                // "token|email" or the error text
  };
  const std::string ok_cb = "/callback?state=" + state + "&token=tok&email=me%40example.invalid";
  const std::vector<Case> cases = {
      {"plain", {ok_cb}, {"Signed in. You can close this tab and return to Quorvan."}, "tok|me@example.invalid"},
      {"other paths first",
       {"/favicon.ico", "/", "/call", ok_cb},
       {"Page not found.", "Page not found.", "Page not found.", "Signed in. You can close this tab and return to Quorvan."},
       "tok|me@example.invalid"},
      {"no e-mail", {"/callback?state=" + state + "&token=t"}, {"Signed in. You can close this tab and return to Quorvan."}, "t|"},
      {"longer path", {"/callbackish?token=t2&state=" + state}, {"Signed in. You can close this tab and return to Quorvan."}, "t2|"},
      {"state twice, right one last",
       {"/callback?state=0000&token=t&state=" + state},
       {"Signed in. You can close this tab and return to Quorvan."},
       "t|"},
      {"decoded token and e-mail",
       {"/callback?state=" + state + "&token=a+b%2Bc%&email=%FF"},
       {"Signed in. You can close this tab and return to Quorvan."},
       "a b+c%|\xEF\xBF\xBD"},
      // A wrong state is refused and the real callback still signs in; nothing after it is looked at.
      {"wrong state first",
       {"/callback?state=0000&token=forged", "/callback?token=forged", ok_cb, ok_cb},
       {"Authentication failed.", "Authentication failed.", "Signed in. You can close this tab and return to Quorvan.",
        "(not answered)"},
       "tok|me@example.invalid"},
      {"wrong state only", {"/callback?state=0000&token=t"}, {"Authentication failed."}, "Invalid login response"},
      {"state in upper case", {"/callback?token=t&state=" + [&] {
                                 std::string u = state;
                                 for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                                 return u;
                               }()},
       {"Authentication failed."}, "Invalid login response"},
      {"state with a suffix", {"/callback?token=t&state=" + state + "0"}, {"Authentication failed."}, "Invalid login response"},
      {"no state", {"/callback?token=t"}, {"Authentication failed."}, "Invalid login response"},
      {"empty token", {"/callback?state=" + state + "&token="}, {"Authentication failed."}, "Invalid login response"},
      {"no token", {"/callback?state=" + state + "&email=x"}, {"Authentication failed."}, "Invalid login response"},
      {"no query", {"/callback"}, {"Authentication failed."}, "Invalid login response"},
  };
  for (const auto& c : cases) {
    auto server = net::LoopbackServer::start("127.0.0.1:0");
    ASSERT_TRUE(server) << server.error();
    const std::uint16_t port = *server->port();
    std::vector<std::string> pages;
    std::thread browser([&] {
      for (const auto& t : c.targets) pages.push_back(page_message(get(port, t)));
    });
    // Refused callbacks leave the wait running until its deadline.
    auto r = cloud::wait_for_callback(std::move(*server), state, 2500ms);
    browser.join();
    EXPECT_EQ(r ? r->token + "|" + r->email : r.error(), c.answer) << c.name;
    EXPECT_EQ(pages, c.pages) << c.name;
    // The port is closed once the wait has ended.
    EXPECT_EQ(get(port, "/callback"), "(not answered)") << c.name;
  }
}

TEST(CallbackWait, AnOversizedRequestIsRefusedAndTheWaitGoesOn) {
  const std::string state = cloud::make_state_value();
  auto server = net::LoopbackServer::start("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error();
  const std::uint16_t port = *server->port();
  std::string huge_status, page;
  std::thread browser([&] {
    // 10 MB of query, with the right state and a token at its end.
    const std::string target = "/callback?pad=" + std::string(10'000'000, 'a') + "&state=" + state + "&token=t";
    huge_status = raw_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    page = page_message(get(port, "/callback?state=" + state + "&token=good"));
  });
  auto r = cloud::wait_for_callback(std::move(*server), state, 20s);
  browser.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->token, "good");
  EXPECT_TRUE(huge_status.empty() || huge_status.starts_with("HTTP/1.1 431")) << huge_status.substr(0, 80);
  EXPECT_EQ(page, "Signed in. You can close this tab and return to Quorvan.");
}

TEST(CallbackWait, SilentConnectionsDoNotHoldTheCallback) {
  const std::string state = cloud::make_state_value();
  auto server = net::LoopbackServer::start("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error();
  const std::uint16_t port = *server->port();
  // Spare connections that never finish their request, as browsers open them.
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (i == 2) ::send(fd, "GET /callback?state=", 20, MSG_NOSIGNAL);
    idle.push_back(fd);
  }
  std::string page;
  std::thread browser([&] { page = page_message(get(port, "/callback?state=" + state + "&token=t")); });
  // Shorter than the per-connection read time-out: served only if the idle ones are not waited on first.
  auto r = cloud::wait_for_callback(std::move(*server), state, 5s);
  browser.join();
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(page, "Signed in. You can close this tab and return to Quorvan.");
}

TEST(CallbackWait, NoCallbackInTimeEndsTheWait) {
  auto server = net::LoopbackServer::start("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error();
  const std::uint16_t port = *server->port();
  std::string page;
  std::thread browser([&] { page = page_message(get(port, "/favicon.ico")); });
  auto r = cloud::wait_for_callback(std::move(*server), cloud::make_state_value(), 400ms);
  browser.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Login timed out");
  EXPECT_EQ(page, "Page not found.");
}

TEST(CallbackWait, TheServerListensOnLoopbackOnly) {
  auto bad = net::LoopbackServer::start("127.0.0.1:http");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid address: 127.0.0.1:http");
  auto a = net::LoopbackServer::start("127.0.0.1:0");
  ASSERT_TRUE(a) << a.error();
  auto b = net::LoopbackServer::start(fmt::format("127.0.0.1:{}", *a->port()));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "Address already in use (os error 98)");
}

// ---------------------------------------------------------------- sign-in, account file, sign-out

TEST_F(Cloud, SignInStoresOneItemAndTheAccountFileAndASecondOneReplacesThem) {
  REQUIRE_KEYRING();
  quorvan::testing::LogCapture log("cloud");
  sign_in_page_answers("first-secret-token", "ann%40example.invalid");
  auto first = cloud::quorvan_login({.opener = browser(), .wait = 20s});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(json::to_compact(*first), R"({"email":"ann@example.invalid"})");
  ASSERT_EQ(opened_.size(), 1u);
  // "{base}/desktop/auth?state={32 hex}&port={port}"
  const std::string prefix = service_.base() + "/desktop/auth?state=";
  ASSERT_TRUE(opened_[0].starts_with(prefix)) << opened_[0];
  EXPECT_EQ(opened_[0].substr(prefix.size() + 32, 6), "&port=") << opened_[0];
  EXPECT_EQ(keychain::read_credential(cloud::DEVICE_TOKEN_ACCOUNT).value(), "first-secret-token");
  EXPECT_EQ(keychain::count_credentials(cloud::DEVICE_TOKEN_ACCOUNT).value(), 1u);
  EXPECT_EQ(slurp(account_file_), "{\n  \"email\": \"ann@example.invalid\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(account_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(account_file_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(json::write_compact(cloud::quorvan_account()), R"({"email":"ann@example.invalid"})");

  sign_in_page_answers("second-secret-token", "bob%40example.invalid");
  auto second = cloud::quorvan_login({.opener = browser(), .wait = 20s});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(keychain::read_credential(cloud::DEVICE_TOKEN_ACCOUNT).value(), "second-secret-token");
  EXPECT_EQ(keychain::count_credentials(cloud::DEVICE_TOKEN_ACCOUNT).value(), 1u);
  EXPECT_EQ(json::write_compact(cloud::quorvan_account()), R"({"email":"bob@example.invalid"})");
  for (auto& t : browsers_) t.join();
  browsers_.clear();
  EXPECT_EQ(pages_, (std::vector<std::string>(2, "Signed in. You can close this tab and return to Quorvan.")));
  // The token reaches the keyring only.
  EXPECT_EQ(log.all().find("secret-token"), std::string::npos) << log.all();
  EXPECT_EQ(slurp(account_file_).find("secret-token"), std::string::npos);

  // Sign-out removes both; a second sign-out finds nothing and is content.
  ASSERT_TRUE(cloud::quorvan_logout());
  EXPECT_FALSE(keychain::read_credential(cloud::DEVICE_TOKEN_ACCOUNT).value().has_value());
  EXPECT_FALSE(fs::exists(account_file_));
  EXPECT_TRUE(cloud::quorvan_account().is_null());
  EXPECT_TRUE(cloud::quorvan_logout());
}

TEST_F(Cloud, SignInRewritesAnAccountFileWithMoreMembers) {
  REQUIRE_KEYRING();
  spit(account_file_, R"({"plan":"pro","email":"old@example.invalid","seats":3})");
  EXPECT_EQ(json::write_compact(cloud::quorvan_account()), R"({"email":"old@example.invalid"})");
  sign_in_page_answers("t", "new%40example.invalid");
  ASSERT_TRUE(cloud::quorvan_login({.opener = browser(), .wait = 20s}));
  EXPECT_EQ(slurp(account_file_), "{\n  \"email\": \"new@example.invalid\"\n}");
}

TEST_F(Cloud, ARefusedCallbackStoresNothing) {
  REQUIRE_KEYRING();
  ASSERT_TRUE(keychain::write_credential(cloud::DEVICE_TOKEN_ACCOUNT, "kept"));
  service_.on_auth = [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(fmt::format("http://127.0.0.1:{}/callback?state=forged&token=attacker", req.get_param_value("port")));
  };
  auto r = cloud::quorvan_login({.opener = browser(), .wait = 2s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid login response");
  EXPECT_EQ(keychain::read_credential(cloud::DEVICE_TOKEN_ACCOUNT).value(), "kept");
  EXPECT_FALSE(fs::exists(account_file_));
}

TEST_F(Cloud, TheBaseAddressIsUsedVerbatimAndCheckedBeforeTheBrowserOpens) {
  struct Case {
    std::string base;
    bool opens;
    std::string error;
  };
  const std::vector<Case> cases = {
      // A trailing slash doubles the slash before "desktop"; the failing opener answers its text.
      {service_.base() + "/", true, "Could not open the browser: No such file or directory (os error 2)"},
      {"http://cloud.example.invalid", false,
       "QUORVAN_API_BASE must be an https address (plain http only for 127.0.0.1, ::1 or localhost): "
       "http://cloud.example.invalid"},
      {"cloud.example.invalid", false, "QUORVAN_API_BASE is not an http or https address: cloud.example.invalid"},
  };
  for (const auto& c : cases) {
    env_.set("QUORVAN_API_BASE", c.base);
    std::vector<std::string> opened;
    auto r = cloud::quorvan_login({.opener =
                                       [&](const std::string& url) -> quorvan::Result<void> {
                                         opened.push_back(url);
                                         return quorvan::fail("No such file or directory (os error 2)");
                                       },
                                   .wait = 1s});
    ASSERT_FALSE(r) << c.base;
    EXPECT_EQ(r.error(), c.error);
    ASSERT_EQ(opened.size(), c.opens ? 1u : 0u) << c.base;
    if (c.opens) {
      EXPECT_TRUE(opened[0].starts_with(service_.base() + "//desktop/auth?state=")) << opened[0];
    }
  }
  EXPECT_TRUE(service_.requests().empty());
}

// A sign-in that cannot come back ends at once, and its port is closed: when no service is configured
// (before any port is opened), when the browser could not be opened (the opener ends with a failure,
// as xdg-open does with no browser), and when the user cancels.
TEST_F(Cloud, ASignInThatCannotComeBackEndsAtOnceAndClosesItsPort) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  auto script = [&](const std::string& name, const std::string& body) {
    const fs::path p = bin / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  const std::string no_browser = script("no-browser", "exit 3");
  const std::string broken = script("broken", "kill -9 $$");
  struct Case {
    std::string name;
    std::optional<std::string> base;  // QUORVAN_API_BASE; none: unset
    std::string program;              // the opener (empty: one that starts well and keeps quiet)
    bool cancel;                      // the user cancels once the port listens
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no service configured", std::nullopt, no_browser, false, std::string(cloud::kNoService)},
      {"no browser", service_.base(), no_browser, false,
       "Could not open the browser: " + no_browser + " found no program to open it (exit status 3)"},
      {"the opener is killed", service_.base(), broken, false,
       "Could not open the browser: " + broken + " was ended by signal 9"},
      {"cancelled", service_.base(), "", true, std::string(cloud::kLoginCancelled)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.base) env_.set("QUORVAN_API_BASE", *c.base);
    else env_.unset("QUORVAN_API_BASE");
    std::mutex lock;
    std::optional<std::uint16_t> port;
    auto watched = [&](const std::string& url) -> quorvan::Result<quorvan::platform::system::OpenerWatch> {
      std::smatch m;
      if (std::regex_search(url, m, std::regex("&port=([0-9]+)$"))) {
        std::lock_guard<std::mutex> g(lock);
        port = static_cast<std::uint16_t>(std::stoi(m[1]));
      }
      if (c.program.empty()) return quorvan::platform::system::OpenerWatch{[] { return std::optional<std::string>(); }};
      return quorvan::platform::system::open_watched(c.program, url);
    };
    std::thread user;
    std::string listened;
    if (c.cancel) {
      user = std::thread([&] {
        // Once the port answers, Cancel.
        for (int i = 0; i < 200 && listened != "Page not found."; ++i) {
          std::optional<std::uint16_t> p;
          {
            std::lock_guard<std::mutex> g(lock);
            p = port;
          }
          if (p) listened = page_message(get(*p, "/favicon.ico"));
          if (listened != "Page not found.") std::this_thread::sleep_for(50ms);
        }
        cloud::quorvan_login_cancel();
      });
    }
    // Far longer than any of these may take: an answer of "Login timed out" is the fault.
    auto r = cloud::quorvan_login({.watched = watched, .wait = 60s});
    if (user.joinable()) user.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    if (c.cancel) {
      EXPECT_EQ(listened, "Page not found.") << "the port did not listen before the cancel";
    }
    if (!c.base) {
      EXPECT_FALSE(port) << "no port is opened without a service";
    } else {
      ASSERT_TRUE(port);
      EXPECT_EQ(get(*port, "/callback"), "(not answered)") << "the port is still open";
    }
  }
  // A cancel with no sign-in waiting leaves the next one alone.
  env_.set("QUORVAN_API_BASE", service_.base());
  cloud::quorvan_login_cancel();
  sign_in_page_answers("after-cancel", "x%40example.invalid");
  if (!keyring_missing()) {
    auto r = cloud::quorvan_login({.opener = browser(), .wait = 20s});
    EXPECT_TRUE(r) << r.error();
  }
}

TEST_F(Cloud, TheAccountFileIsReadStrictly) {
  struct Case {
    std::string content;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"email":"a@example.invalid"})", R"({"email":"a@example.invalid"})"},
      {"{\n  \"email\": \"\"\n}\n\t ", R"({"email":""})"},
      {R"({"email":"a","other":{"x":[1]}})", R"({"email":"a"})"},
      {R"({"email":5})", "null"},
      {R"({"mail":"a"})", "null"},
      {R"({"email":"a","email":"b"})", "null"},
      {R"({"email":"a"} x)", "null"},
      {R"({"email":"a"}{})", "null"},
      {"{\"email\":\"\xff\"}", "null"},
      {R"(["a"])", "null"},
      {"", "null"},
  };
  for (const auto& c : cases) {
    spit(account_file_, c.content);
    EXPECT_EQ(json::write_compact(cloud::quorvan_account()), c.answer) << c.content;
  }
  // Things that are not a file in its place: nothing to read, and nothing hangs.
  fs::remove(account_file_);
  EXPECT_TRUE(cloud::quorvan_account().is_null());
  ASSERT_EQ(::mkfifo(account_file_.c_str(), 0600), 0);
  EXPECT_TRUE(cloud::quorvan_account().is_null());
  fs::remove(account_file_);
  fs::create_directory(account_file_);
  EXPECT_TRUE(cloud::quorvan_account().is_null());
}

TEST_F(Cloud, WritingTheAccountFileReplacesALinkNotItsTarget) {
  const fs::path elsewhere = root_ / "elsewhere.txt";
  spit(elsewhere, "keep me");
  fs::create_directories(account_file_.parent_path());
  fs::create_symlink(elsewhere, account_file_);
  ASSERT_TRUE(cloud::write_account_state({}, {"x@example.invalid"}));
  EXPECT_EQ(slurp(elsewhere), "keep me");
  EXPECT_FALSE(fs::is_symlink(account_file_));
  EXPECT_EQ(slurp(account_file_), "{\n  \"email\": \"x@example.invalid\"\n}");
  // No temporary file stays beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(account_file_.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"account.json"});
}

TEST_F(Cloud, WithoutAConfigurationFolderThereIsNoAccount) {
  env_.unset("HOME");
  env_.unset("XDG_CONFIG_HOME");
  EXPECT_TRUE(cloud::quorvan_account().is_null());
  auto w = cloud::write_account_state({}, {"a"});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "No configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
}

// ---------------------------------------------------------------- upload against the scripted service

class Upload : public Cloud {
 protected:
  void SetUp() override {
    Cloud::SetUp();
    if (keyring_missing()) return;
    ASSERT_TRUE(keychain::write_credential(cloud::DEVICE_TOKEN_ACCOUNT, "device-secret"));
    file_ = root_ / "video.mp4";
    content_ = random_bytes(1000, 1);
    spit(file_, content_);
    upload_url_ = service_.base() + "/tus/1";
    service_.on_create = [this](const httplib::Request&, httplib::Response& res) {
      FakeService::json_answer(res, 200,
                               fmt::format(R"({{"uploadUrl":"{}","shareUrl":"https://share.example.invalid/s/1",)"
                                           R"("recordingId":"rec-1","extra":true}})",
                                           upload_url_));
    };
    service_.on_head = [](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_header("Upload-Offset", "0");
    };
    service_.on_patch = [](const httplib::Request& req, httplib::Response& res) {
      res.status = 204;
      res.set_header("Upload-Offset", std::to_string(std::stoull(req.get_header_value("Upload-Offset")) + req.body.size()));
    };
    service_.on_refresh = [](const httplib::Request&, httplib::Response& res) {
      FakeService::json_answer(res, 200, R"({"status":"ready","shareUrl":"https://share.example.invalid/s/1/ready"})");
    };
    options_.refresh_interval = 20ms;
    options_.processing_limit = 2s;
    options_.client.stall_timeout = 10s;  // the silent-peer cases set their own
  }

  quorvan::Result<cloud::UploadResult> upload(const std::string& title = "My video",
                                              std::vector<std::string> languages = {"en", "de"}) {
    return cloud::quorvan_upload(app_, title, file_.string(), languages, options_);
  }
  std::string answer(const quorvan::Result<cloud::UploadResult>& r) { return r ? json::to_compact(*r) : r.error(); }

  fs::path file_;
  std::string content_;
  std::string upload_url_;
  cloud::UploadOptions options_;
};

TEST_F(Upload, SendsTheServiceRequestsInOrder) {
  REQUIRE_KEYRING();
  int refreshes = 0;
  service_.on_refresh = [&](const httplib::Request&, httplib::Response& res) {
    // Letter case matters: "Ready" is still processing.
    const char* status = ++refreshes == 1 ? "processing" : refreshes == 2 ? "Ready" : "ready";
    FakeService::json_answer(res, 200, fmt::format(R"({{"status":"{}","shareUrl":"https://share.example.invalid/r"}})", status));
  };
  auto r = upload("My \"video\"");
  EXPECT_EQ(answer(r), R"({"shareUrl":"https://share.example.invalid/r","status":"ready"})");
  EXPECT_EQ(service_.requests(),
            (std::vector<std::string>{R"(create {"captionLanguages":["en","de"],"sizeBytes":1000,"title":"My \"video\""})",
                                      "HEAD /tus/1", "PATCH /tus/1 0 1000",
                                      R"(refresh {"recordingId":"rec-1"})", R"(refresh {"recordingId":"rec-1"})",
                                      R"(refresh {"recordingId":"rec-1"})"}));
  const auto headers = service_.create_headers();
  EXPECT_EQ(headers.find("authorization")->second, "Bearer device-secret");
  EXPECT_EQ(headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(sink_->events(), (std::vector<std::string>{progress("uploading", "0.0"), progress("uploading", "1.0"),
                                                       progress("processing", "0.0")}));
}

TEST_F(Upload, FollowsTheOffsetsTheResourceReports) {
  REQUIRE_KEYRING();
  struct Case {
    std::string name;
    FakeService::Handler head, patch;
    std::vector<std::string> tus_requests;
    std::string answer;
    std::vector<std::string> events;
  };
  auto head_with = [](int status, std::optional<std::string> offset) {
    return [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (offset) res.set_header("Upload-Offset", *offset);
    };
  };
  auto patch_with = [](int status, std::optional<std::string> offset) {
    return [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (offset) res.set_header("Upload-Offset", *offset);
    };
  };
  const std::string ready = R"({"shareUrl":"https://share.example.invalid/s/1/ready","status":"ready"})";
  const std::vector<std::string> done{progress("uploading", "0.0"), progress("uploading", "1.0"),
                                      progress("processing", "0.0")};
  const std::vector<std::string> started{progress("uploading", "0.0")};
  const std::vector<Case> cases = {
      {"whole file already there", head_with(200, "1000"), patch_with(204, "1000"), {"HEAD /tus/1"}, ready,
       {progress("uploading", "0.0"), progress("processing", "0.0")}},
      {"offset query 404 without header", head_with(404, std::nullopt), patch_with(204, "1000"),
       {"HEAD /tus/1", "PATCH /tus/1 0 1000"}, ready, done},
      {"offset header not a number", head_with(200, "12abc"), patch_with(204, "1000"),
       {"HEAD /tus/1", "PATCH /tus/1 0 1000"}, ready, done},
      {"resume from the reported offset", head_with(200, "600"), patch_with(204, "1000"),
       {"HEAD /tus/1", "PATCH /tus/1 600 400"}, ready, done},
      {"piece answered without offset", head_with(200, "0"), patch_with(204, std::nullopt),
       {"HEAD /tus/1", "PATCH /tus/1 0 1000"}, ready, done},
      {"piece answered 401", head_with(200, "0"), patch_with(401, std::nullopt), {"HEAD /tus/1", "PATCH /tus/1 0 1000"},
       "Upload failed (HTTP 401 Unauthorized)", started},
      {"piece answered 500", head_with(200, "0"), patch_with(500, "1000"), {"HEAD /tus/1", "PATCH /tus/1 0 1000"},
       "Upload failed (HTTP 500 Internal Server Error)", started},
      {"piece redirected elsewhere is not followed", head_with(200, "0"),
       [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(service_.base() + "/elsewhere", 307); },
       {"HEAD /tus/1", "PATCH /tus/1 0 1000"}, "Upload failed (HTTP 307 Temporary Redirect)", started},
      {"offset that does not advance", head_with(200, "0"), patch_with(204, "0"), {"HEAD /tus/1", "PATCH /tus/1 0 1000"},
       "Upload failed (HTTP 204 No Content): the server moved the offset from 0 to 0 of 1000", started},
      {"offset going backwards", head_with(200, "500"), patch_with(204, "100"), {"HEAD /tus/1", "PATCH /tus/1 500 500"},
       "Upload failed (HTTP 204 No Content): the server moved the offset from 500 to 100 of 1000", started},
      {"offset past the end", head_with(200, "0"), patch_with(204, "5000"), {"HEAD /tus/1", "PATCH /tus/1 0 1000"},
       "Upload failed (HTTP 204 No Content): the server moved the offset from 0 to 5000 of 1000", started},
      {"offset query past the end", head_with(200, "1001"), patch_with(204, "1000"), {"HEAD /tus/1"},
       "Upload failed (HTTP 200 OK): the server reports 1001 bytes of a 1000-byte file", started},
  };
  for (const auto& c : cases) {
    FakeService service;
    env_.set("QUORVAN_API_BASE", service.base());
    service.on_create = [&](const httplib::Request&, httplib::Response& res) {
      FakeService::json_answer(res, 200,
                               fmt::format(R"({{"uploadUrl":"{}/tus/1","shareUrl":"https://share.example.invalid/s/1",)"
                                           R"("recordingId":"rec-1"}})",
                                           service.base()));
    };
    service.on_refresh = service_.on_refresh;
    service.on_head = c.head;
    service.on_patch = c.patch;
    auto sink = std::make_shared<RecordingSink>();
    app_.events = sink;
    EXPECT_EQ(answer(upload()), c.answer) << c.name;
    std::vector<std::string> tus = service.requests_starting("HEAD");
    for (auto& p : service.requests_starting("PATCH")) tus.push_back(p);
    EXPECT_EQ(tus, c.tus_requests) << c.name;
    EXPECT_TRUE(service.requests_starting("elsewhere").empty()) << c.name;
    EXPECT_EQ(sink->events(), c.events) << c.name;
  }
}

// True when the text holds a control character (U+0000 to U+001F, U+007F, or U+0080 to U+009F).
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

TEST_F(Upload, ServiceAnswersDecideTheOutcome) {
  REQUIRE_KEYRING();
  struct Case {
    std::string name;
    int create_status;
    std::string create_body;
    int refresh_status;
    std::string refresh_body;
    std::string answer;
  };
  const std::string good_create = fmt::format(
      R"({{"uploadUrl":"{}","shareUrl":"https://share.example.invalid/s/1","recordingId":"rec-1"}})", upload_url_);
  const std::string ready = R"({"status":"ready","shareUrl":"https://share.example.invalid/done"})";
  const std::vector<Case> cases = {
      {"creation 401", 401, R"({"message":"expired"})", 200, ready, "Session expired. Sign in to Quorvan again."},
      {"creation 500 with message", 500, R"({"message":"Storage quota exceeded","error":"quota"})", 200, ready,
       "Storage quota exceeded"},
      {"creation 403 with empty message", 403, R"({"message":"","error":"forbidden"})", 200, ready, "forbidden"},
      {"creation 502 not JSON", 502, "<html>oops</html>", 200, ready, "Request failed (HTTP 502 Bad Gateway)"},
      {"creation 200 not JSON", 200, "<html>", 200, ready, "error decoding response body"},
      {"creation 200 without shareUrl", 200, R"({"uploadUrl":"x","recordingId":"r"})", 200, ready,
       "error decoding response body"},
      {"creation 200 of 5 MB", 200, R"({"pad":")" + std::string(5'000'000, 'x') + R"("})", 200, ready,
       "error decoding response body"},
      {"creation 200 with a number", 200,
       R"({"uploadUrl":"x","shareUrl":"s","recordingId":7})", 200, ready, "error decoding response body"},
      {"upload address on another host", 200,
       R"({"uploadUrl":"http://storage.example.invalid/files/1?sig=s3cret","shareUrl":"s","recordingId":"r"})", 200,
       ready, "Refusing the upload address the service gave: http://storage.example.invalid/files/1"},
      {"upload address over another scheme", 200, R"({"uploadUrl":"file:///etc/passwd","shareUrl":"s","recordingId":"r"})",
       200, ready, "Refusing the upload address the service gave: file:///etc/passwd"},
      {"refresh failed", 200, good_create, 200, R"({"status":"failed","shareUrl":"x"})", "Video processing failed"},
      {"refresh 401", 200, good_create, 401, "", "Session expired. Sign in to Quorvan again."},
      {"refresh 500 with error", 200, good_create, 500, R"({"error":"processing_backend_down"})",
       "processing_backend_down"},
      {"refresh 200 without status", 200, good_create, 200, R"({"shareUrl":"x"})", "error decoding response body"},
      {"refresh ready", 200, good_create, 200, ready,
       R"({"shareUrl":"https://share.example.invalid/done","status":"ready"})"},
      // A hostile service's texts reach the answer and the log without their line breaks and escapes:
      // neither can forge a line of its own.
      {"creation 500 with a line break and an escape", 500, R"({"message":"quota\r\nX-Forged: 1\u001b[31m\u0085"})", 200,
       ready, "quotaX-Forged: 1[31m"},
      {"refresh 500 with a line break", 200, good_create, 500, R"({"error":"down\n[Cloud] signed in"})",
       "down[Cloud] signed in"},
      {"upload address with a header in it", 200,
       fmt::format(R"({{"uploadUrl":"{}\r\nX-Evil: 1","shareUrl":"s","recordingId":"r"}})", upload_url_), 200, ready,
       "Refusing the upload address the service gave: " + upload_url_ + "X-Evil: 1"},
      {"upload address with a line of the tools' output", 200,
       fmt::format(R"({{"uploadUrl":"{}\nevent quorvan-upload-progress","shareUrl":"s","recordingId":"r"}})",
                   upload_url_),
       200, ready, "Refusing the upload address the service gave: " + upload_url_ + "event quorvan-upload-progress"},
  };
  for (const auto& c : cases) {
    service_.on_create = [&](const httplib::Request&, httplib::Response& res) {
      FakeService::json_answer(res, c.create_status, c.create_body);
    };
    service_.on_refresh = [&](const httplib::Request&, httplib::Response& res) {
      FakeService::json_answer(res, c.refresh_status, c.refresh_body);
    };
    const auto before = service_.requests().size();
    quorvan::testing::LogCapture log("cloud");
    const std::string got = answer(upload());
    if (c.answer == "error decoding response body") {
      EXPECT_TRUE(got.starts_with("error decoding response body: ")) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.answer) << c.name;
    }
    EXPECT_FALSE(has_control(got)) << c.name << ": " << got;
    for (const auto& line : log.lines()) EXPECT_FALSE(has_control(line)) << c.name << ": " << line;
    // A refused upload address is never asked anything.
    if (c.name.starts_with("upload address")) {
      EXPECT_EQ(service_.requests().size(), before + 1) << c.name;
    }
  }
}

TEST_F(Upload, ProcessingThatNeverEndsAnswersTheCreationsLink) {
  REQUIRE_KEYRING();
  std::atomic<int> refreshes{0};
  service_.on_refresh = [&](const httplib::Request&, httplib::Response& res) {
    ++refreshes;
    FakeService::json_answer(res, 200, R"({"status":"transcoding","shareUrl":"https://share.example.invalid/other"})");
  };
  options_.refresh_interval = 100ms;
  options_.processing_limit = 500ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = upload();
  EXPECT_EQ(answer(r), R"({"shareUrl":"https://share.example.invalid/s/1","status":"processing"})");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_GE(refreshes.load(), 2);
}

TEST_F(Upload, TheFileIsCheckedBeforeAnyRequest) {
  REQUIRE_KEYRING();
  spit(root_ / "empty.mp4", "");
  fs::create_directory(root_ / "folder.mp4");
  ASSERT_EQ(::mkfifo((root_ / "pipe.mp4").c_str(), 0600), 0);
  fs::create_symlink(root_ / "missing.mp4", root_ / "dangling.mp4");
  fs::create_symlink(file_, root_ / "link.mp4");
  spit(root_ / "elsewhere.mp4", "a file of someone else's");
  fs::create_hard_link(root_ / "elsewhere.mp4", root_ / "second-name.mp4");
  struct Case {
    std::string path;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {(root_ / "missing.mp4").string(), "Exported file not found: No such file or directory (os error 2)"},
      {(root_ / "dangling.mp4").string(), "Exported file not found: No such file or directory (os error 2)"},
      {(root_ / "empty.mp4").string(), "The exported file is empty"},
      {(root_ / "folder.mp4").string(), "Exported file not found: Is a directory (os error 21)"},
      {(root_ / "pipe.mp4").string(), "Exported file not found: not a regular file"},
      {"", "Exported file not found: No such file or directory (os error 2)"},
      {std::string("/tmp/a\0b", 8), "Exported file not found: Invalid argument (os error 22)"},
      {(root_ / "second-name.mp4").string(), "Access to " + (root_ / "second-name.mp4").string() +
                                                 " is not allowed: it is a file with more than one hard link"},
  };
  for (const auto& c : cases) {
    auto r = cloud::quorvan_upload(app_, "t", c.path, {}, options_);
    EXPECT_EQ(answer(r), c.answer) << c.path;
  }
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(sink_->events().empty());
  // A link to the file is followed.
  EXPECT_TRUE(cloud::quorvan_upload(app_, "t", (root_ / "link.mp4").string(), {}, options_));
}

TEST_F(Upload, WithoutATokenTheSignInMessageComesFirst) {
  REQUIRE_KEYRING();
  ASSERT_TRUE(keychain::delete_credential(cloud::DEVICE_TOKEN_ACCOUNT));
  env_.set("QUORVAN_API_BASE", "http://cloud.example.invalid");
  auto r = cloud::quorvan_upload(app_, "t", (root_ / "missing.mp4").string(), {}, options_);
  EXPECT_EQ(answer(r), "Not signed in to Quorvan. Sign in first.");
}

TEST_F(Upload, APlainHttpServiceElsewhereIsRefusedBeforeAnyLookup) {
  REQUIRE_KEYRING();
  for (const char* base : {"http://cloud.example.invalid", "http://cloud.example.invalid:443/", "ftp://127.0.0.1"}) {
    env_.set("QUORVAN_API_BASE", base);
    auto r = upload();
    ASSERT_FALSE(r) << base;
    EXPECT_TRUE(r.error().starts_with("QUORVAN_API_BASE ")) << r.error();
    EXPECT_EQ(r.error().find("resolve"), std::string::npos) << r.error();
  }
  EXPECT_TRUE(sink_->events().empty());
}

TEST_F(Upload, ASilentServiceEndsTheRequest) {
  REQUIRE_KEYRING();
  // A socket that takes connections (the kernel's backlog) and never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  env_.set("QUORVAN_API_BASE", fmt::format("http://127.0.0.1:{}", ntohs(sa.sin_port)));
  options_.client.stall_timeout = 1s;
  auto silent = upload();
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().starts_with(
      fmt::format("error sending request for url (http://127.0.0.1:{}/api/desktop/upload): ", ntohs(sa.sin_port))))
      << silent.error();
  ::close(fd);

  // A service that accepted the request and stalls in the middle of a piece's answer.
  env_.set("QUORVAN_API_BASE", service_.base());
  service_.on_patch = [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(3s);
    res.status = 204;
  };
  auto stalled = upload();
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().starts_with(fmt::format("error sending request for url ({}/tus/1): ", service_.base())))
      << stalled.error();
}

TEST_F(Upload, ATokenWithALineBreakCannotAddHeaders) {
  REQUIRE_KEYRING();
  // The callback decodes %0D%0A into the token; it must not become a header of its own.
  for (const std::string& token : {std::string("tok\r\nX-Injected: 1"), std::string("tok\0x", 5)}) {
    ASSERT_TRUE(keychain::write_credential(cloud::DEVICE_TOKEN_ACCOUNT, token));
    auto r = upload();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("error sending request for url ({}/api/desktop/upload): a header holds a line "
                                     "break",
                                     service_.base()));
  }
  EXPECT_TRUE(service_.requests().empty());
}

namespace {
// A TCP relay on loopback to a local port that holds each connection for `delay` before passing its
// bytes on: a TLS handshake through it takes that long before the server's first byte arrives.
class SlowRelay {
 public:
  SlowRelay(int target_port, std::chrono::milliseconds delay) : target_(target_port), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 4);
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~SlowRelay() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  SlowRelay(const SlowRelay&) = delete;
  SlowRelay& operator=(const SlowRelay&) = delete;
  int port() const { return port_; }

 private:
  // One connection after the other, each relayed until either side closes (every wait is bounded,
  // so the destructor's stop is seen within a tenth of a second).
  void run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const auto until = std::chrono::steady_clock::now() + delay_;
      while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(static_cast<std::uint16_t>(target_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) pass(client, server);
      ::close(server);
      ::close(client);
    }
  }
  void pass(int a, int b) {
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(i == 0 ? b : a, buf, static_cast<std::size_t>(n)) != n) return;
      }
    }
  }
  int target_, port_ = 0, listener_ = -1;
  std::chrono::milliseconds delay_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
}  // namespace

TEST_F(Upload, AnHttpsServiceMustProveItsName) {
  REQUIRE_KEYRING();
  const fs::path dir = root_ / "tls";
  fs::create_directories(dir);
  auto made = quorvan::commands::process_util::run_with_timeout(
      "openssl",
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext",
       "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", (dir / "key.pem").string(), "-out",
       (dir / "cert.pem").string()},
      60);
  if (!made || !made->success) GTEST_SKIP() << "openssl could not make a test certificate";
  FakeService tls(dir / "cert.pem", dir / "key.pem");
  env_.set("QUORVAN_API_BASE", tls.base());
  std::string upload_url;
  tls.on_create = [&](const httplib::Request&, httplib::Response& res) {
    FakeService::json_answer(res, 200, fmt::format(R"({{"uploadUrl":"{}","shareUrl":"s","recordingId":"r"}})", upload_url));
  };
  tls.on_head = service_.on_head;
  tls.on_patch = service_.on_patch;
  tls.on_refresh = service_.on_refresh;

  // Not trusted: nothing is sent past the handshake.
  upload_url = fmt::format("https://localhost:{}/tus/1", tls.port());
  auto untrusted = upload();
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with(fmt::format("error sending request for url ({}/api/desktop/upload): ", tls.base())))
      << untrusted.error();
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
  EXPECT_TRUE(tls.requests().empty());

  // The same behind a handshake slower than the stall limit: setting up the connection has a limit
  // of its own, and the refusal of the certificate comes, not a stall.
  {
    const SlowRelay slow(tls.port(), 2500ms);
    const auto stall = options_.client.stall_timeout;
    options_.client.stall_timeout = 1s;
    env_.set("QUORVAN_API_BASE", fmt::format("https://127.0.0.1:{}", slow.port()));
    auto late = upload();
    options_.client.stall_timeout = stall;
    env_.set("QUORVAN_API_BASE", tls.base());
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().find("certificate"), std::string::npos) << late.error();
    EXPECT_TRUE(tls.requests().empty());
  }

  // Trusted: another https host for the resource is fine, plain http for it is not.
  options_.client.extra_ca_file = (dir / "cert.pem").string();
  auto trusted = upload();
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(tls.requests_starting("PATCH"), std::vector<std::string>{"PATCH /tus/1 0 1000"});
  upload_url = service_.base() + "/tus/1";
  auto downgraded = upload();
  ASSERT_FALSE(downgraded);
  EXPECT_EQ(downgraded.error(), "Refusing the upload address the service gave: " + upload_url);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(Upload, NeitherTheTokenNorTheUploadAddressQueryIsLogged) {
  REQUIRE_KEYRING();
  quorvan::testing::LogCapture log("cloud");
  upload_url_ = service_.base() + "/tus/1?signature=s3cret-signature";
  auto r = upload();
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(log.all().find(service_.base() + "/tus/1"), std::string::npos) << log.all();
  EXPECT_EQ(log.all().find("s3cret-signature"), std::string::npos) << log.all();
  EXPECT_EQ(log.all().find("device-secret"), std::string::npos) << log.all();
  // An error about that address does not show its query either.
  service_.on_patch = [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(3s);
    res.status = 204;
  };
  options_.client.stall_timeout = 1s;
  auto failed = upload();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().find("s3cret"), std::string::npos) << failed.error();
}

// The share link is what the page opens and the user hands on: only a web address is answered, plain
// http only on this machine (as for the service's own address).
TEST_F(Upload, OnlyAWebAddressIsAnsweredAsTheShareLink) {
  REQUIRE_KEYRING();
  struct Case {
    std::string link;
    bool ready;  // the refresh's link; else the creation's, answered while processing goes on
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"https://share.example.invalid/ok", true, true},
      {"http://127.0.0.1:9/local", true, true},
      {"javascript:alert(document.cookie)", true, false},
      {"http://share.example.invalid/plain", true, false},
      {"file:///etc/passwd", true, false},
      {"https://share.example.invalid/a\r\nb", true, false},
      {"", true, false},
      {"https://share.example.invalid/still-processing", false, true},
      {"javascript:alert(1)", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    service_.on_create = [&](const httplib::Request&, httplib::Response& res) {
      json::Object o{{"uploadUrl", json::Value(upload_url_)},
                     {"shareUrl", json::Value(c.ready ? "https://share.example.invalid/s/1" : c.link)},
                     {"recordingId", json::Value("rec-1")}};
      FakeService::json_answer(res, 200, json::write_compact(json::Value(std::move(o))));
    };
    service_.on_refresh = [&](const httplib::Request&, httplib::Response& res) {
      json::Object o{{"status", json::Value(c.ready ? "ready" : "transcoding")}, {"shareUrl", json::Value(c.link)}};
      FakeService::json_answer(res, 200, json::write_compact(json::Value(std::move(o))));
    };
    options_.processing_limit = c.ready ? 2000ms : 0ms;
    const std::string got = answer(upload());
    if (c.accepted) {
      EXPECT_EQ(got, fmt::format(R"({{"shareUrl":"{}","status":"{}"}})", c.link, c.ready ? "ready" : "processing"));
    } else {
      EXPECT_TRUE(got.starts_with("Refusing the share link the service gave: ")) << got;
      EXPECT_FALSE(has_control(got)) << got;
    }
  }
}

// A service that sends one byte now and then never meets the stall rule; every request still ends by
// its deadline, and a piece's deadline grows with its size.
TEST_F(Upload, EveryRequestEndsByItsDeadline) {
  REQUIRE_KEYRING();
  // An answer of one byte every 250 ms, for `seconds`, then its end (or, with 0, until the client goes).
  auto trickle = [](double seconds) {
    return [seconds](const httplib::Request& req, httplib::Response& res) {
      res.status = 200;
      if (req.has_header("Upload-Offset"))
        res.set_header("Upload-Offset",
                       std::to_string(std::stoull(req.get_header_value("Upload-Offset")) + req.body.size()));
      auto sent = std::make_shared<int>(0);
      res.set_chunked_content_provider("application/json", [seconds, sent](std::size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(250ms);
        if (seconds > 0 && ++*sent * 0.25 >= seconds) {
          sink.done();
          return true;
        }
        // A byte at a time, ended when the client has gone (or after a minute at most).
        if (seconds <= 0) ++*sent;
        return *sent < 240 && sink.write(" ", 1);
      });
    };
  };
  options_.client.stall_timeout = 10s;
  options_.client.deadline = 2s;
  options_.client.min_send_rate = 200;  // the piece of 1000 bytes: 5 s more, 7 s in all
  struct Case {
    std::string name;
    FakeService::Handler create, patch;
    std::string answer;  // "{}" stands for the service's base address
    std::chrono::seconds at_least;
  };
  const auto good_create = service_.on_create;
  const auto good_patch = service_.on_patch;
  const std::vector<Case> cases = {
      {"a creation answer that trickles", trickle(0), good_patch,
       "error sending request for url ({}/api/desktop/upload): the request did not end within 2 s", 2s},
      {"a piece's answer that takes longer than a small request may", good_create, trickle(3.5),
       R"({"shareUrl":"https://share.example.invalid/s/1/ready","status":"ready"})", 3s},
      {"a piece's answer that trickles", good_create, trickle(0),
       "error sending request for url ({}/tus/1): the request did not end within 7 s", 7s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.on_create = c.create;
    service_.on_patch = c.patch;
    const auto start = std::chrono::steady_clock::now();
    std::string expected = c.answer;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, service_.base());
    EXPECT_EQ(answer(upload()), expected);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.at_least + 30s) << "the request was not ended";
  }
}

// ---------------------------------------------------------------- upload to a real tus server

class TusUpload : public Upload {
 protected:
  void SetUp() override {
    Upload::SetUp();
    if (keyring_missing()) return;
    if (auto why = TusPeer::missing()) {
      skip_ = *why;
      return;
    }
    // A real server writing 16 MiB pieces to disk on a busy machine: give it time.
    options_.client.stall_timeout = 30s;
    store_ = root_ / "tus-store";
    fs::create_directories(store_);
    auto port = peer_.start(store_, root_ / "tus.log");
    if (!port) {
      skip_ = port.error();
      return;
    }
    tus_port_ = *port;
    // The creation makes a real upload resource of the announced size, one per title.
    service_.on_create = [this](const httplib::Request& req, httplib::Response& res) {
      auto body = json::parse(req.body);
      const std::string title = body->find("title")->as_string();
      std::string location;
      {
        std::lock_guard<std::mutex> g(resources_lock_);
        location = resources_[title];
      }
      if (location.empty()) {
        httplib::Client tus("127.0.0.1", tus_port_);
        httplib::Headers h{{"Tus-Resumable", "1.0.0"},
                           {"Upload-Length", std::to_string(body->find("sizeBytes")->as_uint())}};
        auto made = tus.Post("/files", h, "", "application/offset+octet-stream");
        if (!made || made->status != 201) {
          res.status = 500;
          return;
        }
        location = made->get_header_value("Location");
        std::lock_guard<std::mutex> g(resources_lock_);
        resources_[title] = location;
      }
      FakeService::json_answer(res, 200,
                               fmt::format(R"({{"uploadUrl":"{}","shareUrl":"https://share.example.invalid/{}",)"
                                           R"("recordingId":"rec"}})",
                                           location, title));
    };
  }
  // The stored bytes of the only upload the server holds.
  std::string stored() {
    for (const auto& e : fs::directory_iterator(store_)) {
      if (e.path().extension() != ".json") return slurp(e.path());
    }
    return {};
  }
  std::vector<std::string> tus_log() {
    std::vector<std::string> lines;
    std::istringstream in(slurp(root_ / "tus.log"));
    for (std::string l; std::getline(in, l);) {
      if (l.starts_with("POST")) continue;  // the fake service's creation
      // "METHOD /files/ID OFFSET LENGTH" without the ID
      const auto a = l.find(' ');
      const auto b = l.find(' ', a + 1);
      lines.push_back(l.substr(0, a) + l.substr(b));
    }
    return lines;
  }
  void use_file(std::size_t size, unsigned seed) {
    content_ = random_bytes(size, seed);
    spit(file_, content_);
  }

  std::string skip_;
  TusPeer peer_;
  fs::path store_;
  std::uint16_t tus_port_ = 0;
  std::mutex resources_lock_;
  std::map<std::string, std::string> resources_;
};
#define REQUIRE_TUS()                          \
  do {                                         \
    REQUIRE_KEYRING();                         \
    if (!skip_.empty()) GTEST_SKIP() << skip_; \
  } while (0)

TEST_F(TusUpload, AFileOverSixteenMiBArrivesWholeInTwoPieces) {
  REQUIRE_TUS();
  use_file(16'777'217, 2);
  auto r = upload("two-pieces");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::to_compact(*r), R"({"shareUrl":"https://share.example.invalid/s/1/ready","status":"ready"})");
  EXPECT_EQ(tus_log(), (std::vector<std::string>{"HEAD - -", "PATCH 0 16777216", "PATCH 16777216 1"}));
  EXPECT_TRUE(stored() == content_) << "the stored upload differs from the file";
  EXPECT_EQ(sink_->events(),
            (std::vector<std::string>{progress("uploading", "0.0"),
                                      progress("uploading", json::format_float(16777216.0 / 16777217.0).c_str()),
                                      progress("uploading", "1.0"), progress("processing", "0.0")}));
}

TEST_F(TusUpload, ExactlySixteenMiBGoesInOnePiece) {
  REQUIRE_TUS();
  use_file(16'777'216, 3);
  auto r = upload("one-piece");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tus_log(), (std::vector<std::string>{"HEAD - -", "PATCH 0 16777216"}));
  EXPECT_TRUE(stored() == content_);
}

TEST_F(TusUpload, AnInterruptedUploadResumesFromTheServersOffset) {
  REQUIRE_TUS();
  use_file(40'000'000, 4);
  // The server dies as soon as it has acknowledged the first piece.
  sink_->on_event = [this](const json::Value& p) {
    if (p.find("progress")->as_number() > 0) peer_.stop();
  };
  auto first = upload("resumed");
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("error sending request for url (http://127.0.0.1:")) << first.error();
  EXPECT_EQ(tus_log(), (std::vector<std::string>{"HEAD - -", "PATCH 0 16777216"}));

  // Back on the same port and store; the next call finds the resource at the acknowledged offset.
  sink_->on_event = nullptr;
  fs::remove(root_ / "tus.log");
  auto port = peer_.start(store_, root_ / "tus.log", tus_port_);
  ASSERT_TRUE(port) << port.error();
  auto second = upload("resumed");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(tus_log(), (std::vector<std::string>{"HEAD - -", "PATCH 16777216 16777216", "PATCH 33554432 6445568"}));
  EXPECT_TRUE(stored() == content_) << "the stored upload differs from the file";
}

// ---------------------------------------------------------------- the commands through quorvan-invoke

class Invoke : public TusUpload {
 protected:
  quorvan::commands::process_util::TimedRunOutput invoke(const std::vector<std::string>& args) {
    auto r = quorvan::commands::process_util::run_with_timeout(QUORVAN_INVOKE, args, 120);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    if (!r) return {};
    // The answer is one line.
    if (r->out.ends_with('\n')) r->out.pop_back();
    return *r;
  }
  std::vector<std::string> event_lines(const std::string& err) {
    std::vector<std::string> out;
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);) {
      if (l.starts_with("event ")) out.push_back(l.substr(6));
    }
    return out;
  }
  // A PATH whose xdg-open is the fake browser.
  void use_fake_browser() {
    const fs::path bin = root_ / "bin";
    fs::create_directories(bin);
    fs::create_symlink(QUORVAN_FAKE_BROWSER, bin / "xdg-open");
    env_.set("PATH", bin.string() + ":" + std::getenv("PATH"));
    env_.set("QUORVAN_FAKE_BROWSER_LOG", (root_ / "browser.log").string());
  }
};

TEST_F(Invoke, UploadReportsItsProgressUntilTheShareLink) {
  REQUIRE_TUS();
  use_file(1'500'000, 5);
  const std::string args = json::write_compact(json::Value(json::Object{
      {"title", json::Value("from-invoke")},
      {"filePath", json::Value(file_.string())},
      {"captionLanguages", json::Value(json::Array{json::Value("en")})}}));
  auto out = invoke({"quorvan_upload", args});
  EXPECT_EQ(out.out, R"({"shareUrl":"https://share.example.invalid/s/1/ready","status":"ready"})") << out.err;
  EXPECT_TRUE(out.success);
  EXPECT_EQ(event_lines(out.err), (std::vector<std::string>{progress("uploading", "0.0"), progress("uploading", "1.0"),
                                                            progress("processing", "0.0")}));
  EXPECT_TRUE(stored() == content_);

  auto missing_arg = invoke({"quorvan_upload", R"({"title":"t","filePath":"/x"})"});
  EXPECT_FALSE(missing_arg.success);
  EXPECT_EQ(missing_arg.out,
            "invalid args `captionLanguages` for command `quorvan_upload`: command quorvan_upload missing required key "
            "captionLanguages");
}

// The tool's own protocol (the answer on one line, events on lines of their own) cannot be forged by
// what a service sends.
TEST_F(Invoke, AServiceCannotForgeALineOfTheToolsOutput) {
  REQUIRE_KEYRING();
  service_.on_create = [this](const httplib::Request&, httplib::Response& res) {
    FakeService::json_answer(
        res, 500,
        R"({"message":"refused\nevent quorvan-upload-progress {\"phase\":\"processing\",\"progress\":1.0}\r\nok"})");
  };
  const std::string args =
      json::write_compact(json::Value(json::Object{{"title", json::Value("t")},
                                                   {"filePath", json::Value(file_.string())},
                                                   {"captionLanguages", json::Value(json::Array{})}}));
  auto out = invoke({"quorvan_upload", args});
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.out, R"(refusedevent quorvan-upload-progress {"phase":"processing","progress":1.0}ok)");
  EXPECT_EQ(event_lines(out.err), (std::vector<std::string>{progress("uploading", "0.0")}));
}

TEST_F(Invoke, SignInThroughTheBrowserAndOut) {
  REQUIRE_KEYRING();
  use_fake_browser();
  sign_in_page_answers("invoke-token", "eve%40example.invalid");
  auto in = invoke({"quorvan_login"});
  EXPECT_EQ(in.out, R"({"email":"eve@example.invalid"})") << in.err;
  EXPECT_EQ(keychain::read_credential(cloud::DEVICE_TOKEN_ACCOUNT).value(), "invoke-token");
  EXPECT_EQ(invoke({"quorvan_account"}).out, R"({"email":"eve@example.invalid"})");
  // The browser was sent to the sign-in page and came back to our page.
  const std::string log = slurp(root_ / "browser.log");
  EXPECT_NE(log.find("open " + service_.base() + "/desktop/auth?state="), std::string::npos) << log;
  EXPECT_NE(log.find("page <!doctype html>"), std::string::npos) << log;
  EXPECT_NE(log.find("Signed in. You can close this tab and return to Quorvan."), std::string::npos) << log;

  auto out = invoke({"quorvan_logout"});
  EXPECT_EQ(out.out, "null");
  EXPECT_FALSE(keychain::read_credential(cloud::DEVICE_TOKEN_ACCOUNT).value().has_value());
  EXPECT_EQ(invoke({"quorvan_account"}).out, "null");
}

// The program's own sign-in, as the upload dialog starts it: with no browser on the desktop (xdg-open
// ends with status 3) or no service configured, the answer comes at once rather than after the wait.
TEST_F(Invoke, SignInSaysAtOnceWhenNoBrowserOpensOrNoServiceIsConfigured) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  env_.set("PATH", bin.string() + ":" + std::getenv("PATH"));
  struct Case {
    std::optional<std::string> base;
    std::string answer;
  };
  for (const auto& c : std::vector<Case>{
           {service_.base(), "Could not open the browser: xdg-open found no program to open it (exit status 3)"},
           {std::nullopt, std::string(cloud::kNoService)},
       }) {
    if (c.base) env_.set("QUORVAN_API_BASE", *c.base);
    else env_.unset("QUORVAN_API_BASE");
    auto out = invoke({"quorvan_login"});
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.out, c.answer);
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(Invoke, WithoutASecretServiceTheKeyringsErrorIsTheAnswer) {
  REQUIRE_KEYRING();  // the test's own process keeps its connection; the child gets a bus with nobody on it
  use_fake_browser();
  sign_in_page_answers("never-stored", "x%40example.invalid");
  env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string());
  auto out = invoke({"quorvan_logout"});
  EXPECT_FALSE(out.success);
  EXPECT_FALSE(out.out.empty());
  EXPECT_NE(out.out, "null");
  const std::string keyring_error = out.out;

  auto up = invoke({"quorvan_upload", R"({"title":"t","filePath":"/nonexistent","captionLanguages":[]})"});
  EXPECT_FALSE(up.success);
  EXPECT_EQ(up.out, keyring_error);

  auto in = invoke({"quorvan_login"});
  EXPECT_FALSE(in.success);
  EXPECT_EQ(in.out, keyring_error);
  // No file took the keyring's place.
  EXPECT_FALSE(fs::exists(account_file_));
  std::vector<std::string> files;
  if (fs::exists(root_ / "home")) {
    for (const auto& e : fs::recursive_directory_iterator(root_ / "home")) {
      if (e.is_regular_file()) files.push_back(e.path().string());
    }
  }
  EXPECT_TRUE(files.empty()) << files.front();
}

TEST_F(Invoke, ALockedKeyringIsNeitherSignedOutNorCleared) {
  PrivateKeyring keyring;
  auto address = keyring.start(root_ / "keyring");
  if (!address) GTEST_SKIP() << "a private Secret Service could not start: " << address.error();
  use_fake_browser();
  sign_in_page_answers("locked-token", "lee%40example.invalid");
  env_.set("DBUS_SESSION_BUS_ADDRESS", *address);
  env_.unset("DISPLAY");
  ASSERT_EQ(invoke({"quorvan_login"}).out, R"({"email":"lee@example.invalid"})");

  const std::string locked = keyring.dbus_send({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                "org.freedesktop.Secret.Service.Lock",
                                                "array:objpath:/org/freedesktop/secrets/collection/login"});
  ASSERT_NE(locked.find("/org/freedesktop/secrets/collection/login"), std::string::npos) << locked;

  auto up = invoke({"quorvan_upload", R"({"title":"t","filePath":"/nonexistent","captionLanguages":[]})"});
  EXPECT_EQ(up.out, keychain::kLockedText);
  auto out = invoke({"quorvan_logout"});
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.out, keychain::kLockedText);
  EXPECT_TRUE(fs::exists(account_file_));  // the sign-out did not happen
  // Storing answers the keyring's own text.
  auto again = invoke({"quorvan_login"});
  EXPECT_FALSE(again.success);
  EXPECT_EQ(again.out, "Cannot create an item in a locked collection");
  EXPECT_EQ(invoke({"quorvan_account"}).out, R"({"email":"lee@example.invalid"})");
}

// Sign-out runs on the main thread. A Secret Service that takes the calls and never answers them once
// froze the whole program for 50 s (two calls, the bus's default time-out each); now the answer comes
// within the main thread's limit, and nothing is lost: the account file stays with the token, so the
// page still shows the account and a later sign-out finishes the job. The limit is 1.5 s; the wait
// may take as much again on a busy machine (a second call's start, the process's own end), far from
// the bus's time-outs.
TEST_F(Invoke, ASecretServiceThatNeverAnswersHoldsTheSignOutOnlyForTheMainThreadsLimit) {
  PrivateKeyring keyring;
  auto address = keyring.start(root_ / "keyring", {QUORVAN_MUTE_SECRET_SERVICE});
  if (!address) GTEST_SKIP() << "a private bus could not start: " << address.error();
  spit(account_file_, R"({"email":"mo@example.invalid"})");
  env_.set("DBUS_SESSION_BUS_ADDRESS", *address);
  // The tool's own start and end, measured on a command that waits for nothing, are not the command's.
  const auto timed = [this](const std::string& command) {
    const auto before = std::chrono::steady_clock::now();
    auto out = invoke({command});
    return std::pair{out, std::chrono::steady_clock::now() - before};
  };
  const auto tool = timed("quorvan_account").second;
  auto [out, took] = timed("quorvan_logout");
  EXPECT_LT(took - tool, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took - tool).count() << " ms";
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.out, "The keyring did not answer within 1500 ms");
  EXPECT_TRUE(fs::exists(account_file_));
  EXPECT_EQ(invoke({"quorvan_account"}).out, R"({"email":"mo@example.invalid"})");
}

}  // namespace
