// A media source for "asset://" addresses, loaded by the page's media player (GStreamer, in the web
// view's own process). The player cannot load the application's schemes itself, so this element asks
// the application over its media channel (QUORVAN_MEDIA_CHANNEL, a Unix socket in a private folder) to
// open the address; the application checks the address against the asset scope exactly as its scheme
// does and hands back an open file descriptor. Reads are then plain preads at the offsets the demuxer
// asks for: nothing is read ahead into memory, and seeking in a file of any length is immediate.
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/shell/media_channel.hpp"

namespace {

struct AssetSrc {
  GstBaseSrc parent;
  gchar* uri;
  int fd;
};
struct AssetSrcClass {
  GstBaseSrcClass parent_class;
};

GType asset_src_get_type();
#define QV_ASSET_SRC(o) (reinterpret_cast<AssetSrc*>(o))

GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

gboolean asset_src_start(GstBaseSrc* base) {
  AssetSrc* self = QV_ASSET_SRC(base);
  GST_OBJECT_LOCK(self);
  std::string uri = self->uri ? self->uri : "";
  GST_OBJECT_UNLOCK(self);
  if (uri.empty()) {
    GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No address to play"), (nullptr));
    return FALSE;
  }
  const char* channel = std::getenv("QUORVAN_MEDIA_CHANNEL");
  auto fd = channel && *channel ? quorvan::platform::shell::request_media_file(channel, uri)
                                : quorvan::Result<int>(quorvan::fail("the application offers no media channel"));
  if (!fd) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Cannot open %s: %s", uri.c_str(), fd.error().c_str()), (nullptr));
    return FALSE;
  }
  self->fd = *fd;
  return TRUE;
}

gboolean asset_src_stop(GstBaseSrc* base) {
  AssetSrc* self = QV_ASSET_SRC(base);
  if (self->fd >= 0) close(self->fd);
  self->fd = -1;
  return TRUE;
}

gboolean asset_src_get_size(GstBaseSrc* base, guint64* size) {
  AssetSrc* self = QV_ASSET_SRC(base);
  struct stat st {};
  if (self->fd < 0 || fstat(self->fd, &st) != 0) return FALSE;
  *size = static_cast<guint64>(st.st_size);
  return TRUE;
}

gboolean asset_src_is_seekable(GstBaseSrc*) { return TRUE; }

GstFlowReturn asset_src_fill(GstBaseSrc* base, guint64 offset, guint length, GstBuffer* buf) {
  AssetSrc* self = QV_ASSET_SRC(base);
  GstMapInfo info;
  if (!gst_buffer_map(buf, &info, GST_MAP_WRITE)) return GST_FLOW_ERROR;
  gsize want = std::min<gsize>(length, info.size);
  gsize done = 0;
  while (done < want) {
    ssize_t n = pread(self->fd, info.data + done, want - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      gst_buffer_unmap(buf, &info);
      GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Read failed: %s", std::strerror(e)), (nullptr));
      return GST_FLOW_ERROR;
    }
    if (n == 0) break;
    done += static_cast<gsize>(n);
  }
  gst_buffer_unmap(buf, &info);
  if (done == 0) return GST_FLOW_EOS;
  gst_buffer_resize(buf, 0, static_cast<gssize>(done));
  GST_BUFFER_OFFSET(buf) = offset;
  GST_BUFFER_OFFSET_END(buf) = offset + done;
  return GST_FLOW_OK;
}

void asset_src_finalize(GObject* o) {
  AssetSrc* self = QV_ASSET_SRC(o);
  if (self->fd >= 0) close(self->fd);
  g_free(self->uri);
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(o)))->finalize(o);
}

// ---- the address interface ----
GstURIType uri_get_type(GType) { return GST_URI_SRC; }
const gchar* const* uri_get_protocols(GType) {
  static const gchar* const protocols[] = {"asset", nullptr};
  return protocols;
}
gchar* uri_get_uri(GstURIHandler* h) {
  AssetSrc* self = QV_ASSET_SRC(h);
  GST_OBJECT_LOCK(self);
  gchar* out = g_strdup(self->uri);
  GST_OBJECT_UNLOCK(self);
  return out;
}
gboolean uri_set_uri(GstURIHandler* h, const gchar* uri, GError** error) {
  AssetSrc* self = QV_ASSET_SRC(h);
  if (GST_STATE(self) != GST_STATE_NULL && GST_STATE(self) != GST_STATE_READY) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_STATE, "The address cannot change while playing");
    return FALSE;
  }
  if (!uri || std::strncmp(uri, "asset://", 8) != 0) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "Not an asset address: %s", uri ? uri : "");
    return FALSE;
  }
  GST_OBJECT_LOCK(self);
  g_free(self->uri);
  self->uri = g_strdup(uri);
  GST_OBJECT_UNLOCK(self);
  return TRUE;
}
void uri_handler_init(gpointer iface, gpointer) {
  auto* i = static_cast<GstURIHandlerInterface*>(iface);
  i->get_type = uri_get_type;
  i->get_protocols = uri_get_protocols;
  i->get_uri = uri_get_uri;
  i->set_uri = uri_set_uri;
}

void asset_src_class_init(gpointer klass, gpointer) {
  auto* gobject = G_OBJECT_CLASS(klass);
  auto* element = GST_ELEMENT_CLASS(klass);
  auto* base = GST_BASE_SRC_CLASS(klass);
  gobject->finalize = asset_src_finalize;
  gst_element_class_add_static_pad_template(element, &src_template);
  gst_element_class_set_static_metadata(element, "Application file source", "Source/File",
                                        "Reads the local files the application opens for asset addresses", "Quorvan");
  base->start = asset_src_start;
  base->stop = asset_src_stop;
  base->get_size = asset_src_get_size;
  base->is_seekable = asset_src_is_seekable;
  base->fill = asset_src_fill;
}

void asset_src_init(GTypeInstance* instance, gpointer) {
  AssetSrc* self = QV_ASSET_SRC(instance);
  self->uri = nullptr;
  self->fd = -1;
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_BYTES);
  // Pushed reads (when the demuxer does not pull) in pieces larger than the default 4 KiB.
  gst_base_src_set_blocksize(GST_BASE_SRC(self), 64 * 1024);
}

GType asset_src_get_type() {
  static GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(AssetSrcClass);
    info.class_init = asset_src_class_init;
    info.instance_size = sizeof(AssetSrc);
    info.instance_init = asset_src_init;
    GType t = g_type_register_static(GST_TYPE_BASE_SRC, "QuorvanAssetSrc", &info, GTypeFlags(0));
    GInterfaceInfo uri_info{uri_handler_init, nullptr, nullptr};
    g_type_add_interface_static(t, GST_TYPE_URI_HANDLER, &uri_info);
    return t;
  }();
  return type;
}

gboolean plugin_init(GstPlugin* plugin) {
  return gst_element_register(plugin, "quorvanassetsrc", GST_RANK_PRIMARY, asset_src_get_type());
}

}  // namespace

#define PACKAGE "quorvan"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, quorvanasset, "Plays the application's asset addresses",
                  plugin_init, "1.0", "Proprietary", "quorvan", "quorvan")
