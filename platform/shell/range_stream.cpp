// A GInputStream over one byte range of an open file (what a 206 answer carries).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/shell/schemes.hpp"

namespace quorvan::platform::shell {

struct QvRangeStream {
  GInputStream parent;
  int fd;
  guint64 pos;
  guint64 end;  // exclusive
};
struct QvRangeStreamClass {
  GInputStreamClass parent_class;
};
G_DEFINE_TYPE(QvRangeStream, qv_range_stream, G_TYPE_INPUT_STREAM)

static gssize qv_range_stream_read(GInputStream* s, void* buf, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<QvRangeStream*>(s);
  if (self->pos >= self->end) return 0;
  gsize want = static_cast<gsize>(std::min<guint64>(count, self->end - self->pos));
  while (true) {
    ssize_t n = pread(self->fd, buf, want, static_cast<off_t>(self->pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "%s", std::strerror(errno));
      return -1;
    }
    self->pos += static_cast<guint64>(n);
    return n;
  }
}
static gboolean qv_range_stream_close(GInputStream* s, GCancellable*, GError**) {
  auto* self = reinterpret_cast<QvRangeStream*>(s);
  if (self->fd >= 0) close(self->fd);
  self->fd = -1;
  return TRUE;
}
static void qv_range_stream_finalize(GObject* o) {
  auto* self = reinterpret_cast<QvRangeStream*>(o);
  if (self->fd >= 0) close(self->fd);
  G_OBJECT_CLASS(qv_range_stream_parent_class)->finalize(o);
}
static void qv_range_stream_class_init(QvRangeStreamClass* k) {
  G_INPUT_STREAM_CLASS(k)->read_fn = qv_range_stream_read;
  G_INPUT_STREAM_CLASS(k)->close_fn = qv_range_stream_close;
  G_OBJECT_CLASS(k)->finalize = qv_range_stream_finalize;
}
static void qv_range_stream_init(QvRangeStream* self) {
  self->fd = -1;
  self->pos = 0;
  self->end = 0;
}

GInputStream* qv_range_stream_new(int fd, guint64 start, guint64 end_exclusive) {
  auto* s = reinterpret_cast<QvRangeStream*>(g_object_new(qv_range_stream_get_type(), nullptr));
  s->fd = fd;
  s->pos = start;
  s->end = end_exclusive;
  return G_INPUT_STREAM(s);
}

}  // namespace quorvan::platform::shell
