// X11 backend of the pointer facility: XQueryPointer for the buttons, XFixes for the cursor name.
//
// The cursor name comes from XFixes cursor notifications (the server sends one per change of the
// shown cursor, carrying the cursor's name atom); the name at open time is asked once.
#include "platform/pointer/backend.hpp"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <unordered_map>

#include "platform/system/x11_reply.hpp"

namespace quorvan::platform::pointer {

namespace {

using platform::x11::Reply;

class X11PointerWatcher final : public PointerWatcher {
 public:
  X11PointerWatcher(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_xfixes_id);
    if (ext && ext->present) {
      // XFixes answers nothing before its version has been asked.
      Reply<xcb_xfixes_query_version_reply_t> v(
          xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr));
      if (v && v->major_version >= 2) {
        xfixes_event_ = ext->first_event;
        xcb_xfixes_select_cursor_input(c_, root_, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        Reply<xcb_xfixes_get_cursor_image_and_name_reply_t> img(xcb_xfixes_get_cursor_image_and_name_reply(
            c_, xcb_xfixes_get_cursor_image_and_name(c_), nullptr));
        if (img) {
          name_.assign(xcb_xfixes_get_cursor_image_and_name_name(img.get()),
                       static_cast<std::size_t>(xcb_xfixes_get_cursor_image_and_name_name_length(img.get())));
        }
        xcb_flush(c_);
        has_xfixes_ = true;
      }
    }
  }
  ~X11PointerWatcher() override { xcb_disconnect(c_); }

  std::optional<Buttons> buttons() override {
    if (xcb_connection_has_error(c_)) return std::nullopt;
    Reply<xcb_query_pointer_reply_t> r(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr));
    if (!r) return std::nullopt;
    Buttons b;
    b.left = (r->mask & XCB_BUTTON_MASK_1) != 0;
    b.middle = (r->mask & XCB_BUTTON_MASK_2) != 0;
    b.right = (r->mask & XCB_BUTTON_MASK_3) != 0;
    return b;
  }

  std::string current_cursor_name() override {
    if (!has_xfixes_ || xcb_connection_has_error(c_)) return name_;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      if ((e->response_type & 0x7f) == xfixes_event_ + XCB_XFIXES_CURSOR_NOTIFY) {
        const auto* n = reinterpret_cast<const xcb_xfixes_cursor_notify_event_t*>(e);
        name_ = atom_name(n->name);
      }
      std::free(e);
    }
    return name_;
  }

 private:
  std::string atom_name(xcb_atom_t a) {
    if (a == XCB_ATOM_NONE) return {};
    auto it = atom_names_.find(a);
    if (it != atom_names_.end()) return it->second;
    Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, a), nullptr));
    std::string name;
    if (r) name.assign(xcb_get_atom_name_name(r.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get())));
    atom_names_.emplace(a, name);
    return name;
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  bool has_xfixes_ = false;
  std::uint8_t xfixes_event_ = 0;
  std::string name_;
  std::unordered_map<xcb_atom_t, std::string> atom_names_;
};

}  // namespace

std::unique_ptr<PointerWatcher> x11::open() {
  int screen_num = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_num);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
  if (!it.data) {
    xcb_disconnect(c);
    return nullptr;
  }
  return std::make_unique<X11PointerWatcher>(c, it.data->root);
}

}  // namespace quorvan::platform::pointer
