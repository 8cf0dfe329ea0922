// The tests' stand-in for xdg-open: records the address it was asked to open in the file named by
// QUORVAN_FAKE_BROWSER_LOG ("open ADDRESS"), visits it as a browser would (following the sign-in
// page's redirect back to the loopback callback) and records the page it ended on ("page BODY").
// Only addresses on this machine are visited.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <httplib.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string url = argv[1];
  const char* log_path = std::getenv("QUORVAN_FAKE_BROWSER_LOG");
  std::ofstream log;
  if (log_path) log.open(log_path, std::ios::app);
  log << "open " << url << "\n" << std::flush;
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) {
    log << "page (not visited: not on this machine)\n";
    return 0;
  }
  const auto slash = url.find('/', prefix.size());
  httplib::Client client(url.substr(0, slash));
  client.set_follow_location(true);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  auto res = client.Get(slash == std::string::npos ? "/" : url.substr(slash));
  if (!res) {
    log << "page (error " << httplib::to_string(res.error()) << ")\n";
    return 1;
  }
  log << "page " << res->body << "\n";
  return 0;
}
