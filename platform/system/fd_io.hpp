#pragma once
// Plain file-descriptor reads and writes.
#include <string>
#include <string_view>

namespace quorvan::platform::system {

// Writes all of `data`, continuing partial writes and retrying interrupted ones; false on an error.
bool write_all(int fd, std::string_view data);

// Appends everything up to the end of the file to `out`, retrying interrupted reads; 0, or the errno of
// the read that failed.
int read_all(int fd, std::string& out);

// The same on a socket, whose peer may have gone: a closed peer is an error here, never a SIGPIPE.
bool send_all(int fd, std::string_view data);

}  // namespace quorvan::platform::system
