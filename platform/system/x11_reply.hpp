#pragma once
// The owner of a reply (or error, or event) that xcb hands over: xcb allocates them with malloc, so
// they are let go with free. Shared by every X11 backend.
//
//   x11::Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, cookie, nullptr));
#include <cstdlib>
#include <memory>

namespace quorvan::platform::x11 {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

}  // namespace quorvan::platform::x11
