#pragma once
// The media channel: the page's media player runs in the web view's own process and cannot load the
// application's "asset" scheme, so its source element asks here instead. A Unix socket in a private
// folder takes one address per connection ("<uri>\n") from processes of this user only, and answers
// "ok\n" with the opened file's descriptor attached, or "error <text>\n". The address is checked by
// the same opener the scheme uses, so the player reaches exactly the files a page may load.
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "base/result.hpp"

namespace quorvan::platform::shell {

class MediaChannel {
 public:
  // An open, readable descriptor for the address (the channel closes it once handed over), or the
  // refusal's text.
  using Opener = std::function<Result<int>(std::string_view uri)>;

  static Result<std::unique_ptr<MediaChannel>> start(const std::filesystem::path& socket_path, Opener open);
  ~MediaChannel();
  MediaChannel(const MediaChannel&) = delete;
  MediaChannel& operator=(const MediaChannel&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  MediaChannel() = default;
  void loop();
  void serve(int conn);
  std::filesystem::path path_;
  Opener open_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// The client side, as the player's source element speaks it: the descriptor, or the refusal's text.
Result<int> request_media_file(const std::filesystem::path& socket_path, std::string_view uri);

}  // namespace quorvan::platform::shell
