// The media channel between the page's media player and the program, and the opener of asset
// addresses behind it and behind the scheme: real files, a real socket, descriptors handed over.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/shell/media_channel.hpp"
#include "platform/shell/single_instance.hpp"
#include "platform/shell/web_assets.hpp"

namespace {

using namespace quorvan;
using namespace quorvan::platform::shell;
namespace fs = std::filesystem;

class MediaFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorvan-media-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "granted" / "sub");
    fs::create_directories(dir_ / "other");
    std::ofstream(dir_ / "granted" / "clip one.mp4", std::ios::binary) << "0123456789";
    std::ofstream(dir_ / "other" / "secret.mp4") << "secret";
    fs::create_symlink(dir_ / "other" / "secret.mp4", dir_ / "granted" / "link.mp4");
    mkfifo((dir_ / "granted" / "pipe.mp4").c_str(), 0600);
    allow_ = {(fs::weakly_canonical(dir_) / "granted" / "**").string()};
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string uri(const fs::path& p) { return "asset://localhost/" + percent_encode(p.string()); }
  std::string read_fd(int fd) {
    std::string out(64, '\0');
    ssize_t n = pread(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }
  fs::path dir_;
  std::vector<std::string> allow_;
};

TEST_F(MediaFiles, TheOpenerChecksTheScopeAndOpensOnlyRegularFiles) {
  struct Case {
    const char* name;
    std::string uri;
    int status;
  };
  const Case cases[] = {
      {"a file in the scope", uri(dir_ / "granted" / "clip one.mp4"), 200},
      {"outside the scope", uri(dir_ / "other" / "secret.mp4"), 403},
      {"a link out of the scope", uri(dir_ / "granted" / "link.mp4"), 403},
      {"dots out of the scope", uri(dir_ / "granted" / ".." / "other" / "secret.mp4"), 403},
      {"missing", uri(dir_ / "granted" / "gone.mp4"), 404},
      {"a FIFO (without blocking)", uri(dir_ / "granted" / "pipe.mp4"), 404},
      {"a folder", uri(dir_ / "granted" / "sub"), 404},
      {"not an asset address", "app://localhost/index.html", 400},
      {"an encoded NUL", "asset://localhost/%2Ftmp%00x", 400},
      {"a relative path", "asset://localhost/relative.mp4", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssetFile f = open_asset(c.uri, allow_, {});
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.fd >= 0, c.status == 200);
    if (f.fd >= 0) {
      EXPECT_EQ(f.size, 10u);
      EXPECT_EQ(read_fd(f.fd), "0123456789");
      close(f.fd);
    }
  }
  // Deny wins.
  AssetFile denied = open_asset(uri(dir_ / "granted" / "clip one.mp4"), allow_, {(fs::weakly_canonical(dir_) / "granted" / "*.mp4").string()});
  EXPECT_EQ(denied.status, 403);
}

TEST_F(MediaFiles, TheChannelHandsOverWhatTheOpenerOpensAndPassesOnItsRefusals) {
  auto folder = PrivateFolder::make("quorvan-test", false);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  const fs::path socket_path = (*folder)->path() / "media.sock";
  auto channel = MediaChannel::start(socket_path, [this](std::string_view u) -> Result<int> {
    AssetFile f = open_asset(u, allow_, {});
    if (f.status == 200) return f.fd;
    return fail(f.status == 403 ? "Forbidden\nsecond line" : "Not Found");
  });
  ASSERT_TRUE(channel.has_value()) << channel.error();
  // Many in a row: each descriptor is the file, and the channel keeps none open.
  for (int i = 0; i < 50; ++i) {
    auto fd = request_media_file(socket_path, uri(dir_ / "granted" / "clip one.mp4"));
    ASSERT_TRUE(fd.has_value()) << fd.error();
    EXPECT_EQ(read_fd(*fd), "0123456789");
    close(*fd);
  }
  auto forbidden = request_media_file(socket_path, uri(dir_ / "other" / "secret.mp4"));
  ASSERT_FALSE(forbidden.has_value());
  EXPECT_EQ(forbidden.error(), "Forbidden second line");
  EXPECT_EQ(request_media_file(socket_path, uri(dir_ / "granted" / "pipe.mp4")).error(), "Not Found");
  // A request without its end, or one far too long, is dropped without an answer; the channel serves on.
  {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, socket_path.c_str());
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string flood(200 * 1024, 'a');
    (void)!send(s, flood.data(), flood.size(), MSG_NOSIGNAL);
    char c;
    EXPECT_LE(recv(s, &c, 1, 0), 0);
    close(s);
  }
  EXPECT_TRUE(request_media_file(socket_path, uri(dir_ / "granted" / "clip one.mp4")).has_value());
  // The socket lives in a folder of this user alone and goes with the channel.
  struct stat st {};
  ASSERT_EQ(stat((*folder)->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  channel->reset();
  EXPECT_FALSE(fs::exists(socket_path));
  EXPECT_FALSE(request_media_file(socket_path, uri(dir_ / "granted" / "clip one.mp4")).has_value());
}

}  // namespace
