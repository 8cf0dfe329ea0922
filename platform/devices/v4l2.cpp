// Cameras through Video4Linux2: every /dev/video* node that captures video frames by streaming
// (metadata and output nodes are left out), read through memory-mapped buffers on a thread of the
// session's own, converted to BGRA (from YUYV, or from MJPEG with libturbojpeg).
#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/devices/devices.hpp"
#include "platform/system/clock.hpp"

namespace quorvan::platform::devices::v4l2 {

namespace {

int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ioctl(fd, request, arg);
  } while (r == -1 && errno == EINTR);
  return r;
}

struct NodeInfo {
  std::string path;
  std::string card;
  std::string bus;
  bool capture = false;
  bool yuyv = false;
  bool mjpeg = false;
};

std::vector<std::string> video_nodes() {
  std::vector<std::pair<int, std::string>> nodes;
  if (DIR* d = opendir("/dev")) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind("video", 0) == 0 && n.size() > 5 && std::all_of(n.begin() + 5, n.end(), ::isdigit)) {
        nodes.emplace_back(std::stoi(n.substr(5)), "/dev/" + n);
      }
    }
    closedir(d);
  }
  std::sort(nodes.begin(), nodes.end());
  std::vector<std::string> out;
  for (auto& n : nodes) out.push_back(n.second);
  return out;
}

std::optional<NodeInfo> inspect(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  NodeInfo info;
  info.path = path;
  v4l2_capability cap{};
  if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
    std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    info.capture = (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
    info.card = reinterpret_cast<const char*>(cap.card);
    info.bus = reinterpret_cast<const char*>(cap.bus_info);
    if (info.capture) {
      v4l2_fmtdesc fd_desc{};
      fd_desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      for (fd_desc.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &fd_desc) == 0; ++fd_desc.index) {
        if (fd_desc.pixelformat == V4L2_PIX_FMT_YUYV) info.yuyv = true;
        if (fd_desc.pixelformat == V4L2_PIX_FMT_MJPEG || fd_desc.pixelformat == V4L2_PIX_FMT_JPEG) info.mjpeg = true;
      }
    }
  }
  ::close(fd);
  return info;
}

Device to_device(const NodeInfo& n) {
  // The bus position names the physical camera and survives renumbering of the nodes.
  std::string id = n.bus.empty() ? n.path : fmt::format("v4l2:{}", n.bus);
  return Device{id, n.card.empty() ? n.path : n.card, DeviceKind::Camera, "v4l2", n.path};
}

inline std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

class V4l2Session final : public CaptureSession {
 public:
  V4l2Session(int fd, VideoOutput output, std::uint32_t pixfmt, int w, int h, int stride)
      : fd_(fd), delivery_(std::move(output)), pixfmt_(pixfmt), width_(w), height_(h), stride_(stride) {}

  ~V4l2Session() override {
    stop_running();
    for (auto& b : buffers_) munmap(b.first, b.second);
    if (tj_) tjDestroy(tj_);
    ::close(fd_);
  }

  // Maps the driver's buffers; false when the device refuses streaming.
  bool map_buffers(std::string& error) {
    v4l2_requestbuffers req{};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_REQBUFS, &req) != 0 || req.count < 1) {
      error = fmt::format("Cannot get capture buffers: {}", std::strerror(errno));
      return false;
    }
    for (std::uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (xioctl(fd_, VIDIOC_QUERYBUF, &b) != 0) {
        error = fmt::format("Cannot query a capture buffer: {}", std::strerror(errno));
        return false;
      }
      void* p = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
      if (p == MAP_FAILED) {
        error = fmt::format("Cannot map a capture buffer: {}", std::strerror(errno));
        return false;
      }
      buffers_.emplace_back(p, b.length);
    }
    if (pixfmt_ != V4L2_PIX_FMT_YUYV) tj_ = tjInitDecompress();
    return true;
  }

  void start_running() override {
    if (running_.exchange(true)) return;
    for (std::uint32_t i = 0; i < buffers_.size(); ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      xioctl(fd_, VIDIOC_QBUF, &b);
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(fd_, VIDIOC_STREAMON, &type);
    thread_ = std::thread([this] { run(); });
  }

  void stop_running() override {
    if (!running_.exchange(false)) return;
    if (thread_.joinable()) thread_.join();
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(fd_, VIDIOC_STREAMOFF, &type);
  }

  int width() const override { return width_; }
  int height() const override { return height_; }

 private:
  void run() {
    while (running_.load()) {
      pollfd p{fd_, POLLIN, 0};
      int n = poll(&p, 1, 50);  // short, so that a stop is seen quickly
      if (n <= 0) continue;
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      if (xioctl(fd_, VIDIOC_DQBUF, &b) != 0) {
        if (errno == EAGAIN) continue;
        if (errno == ENODEV) {  // unplugged
          lost("the camera was disconnected");
          break;
        }
        continue;
      }
      std::int64_t ns = system::host_time_ns();
      if ((b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC &&
          (b.timestamp.tv_sec || b.timestamp.tv_usec)) {
        // The driver's capture time is on the host clock already.
        ns = static_cast<std::int64_t>(b.timestamp.tv_sec) * 1'000'000'000LL +
             static_cast<std::int64_t>(b.timestamp.tv_usec) * 1000;
      }
      auto img = convert(static_cast<const std::uint8_t*>(buffers_[b.index].first), b.bytesused);
      xioctl(fd_, VIDIOC_QBUF, &b);
      if (img) delivery_.deliver(media::VideoFrame{std::move(img), media::MediaTime::from_ns(ns)});
    }
  }

  void lost(const char* why) {
    if (running_.load() && delivery_.output().on_lost) delivery_.output().on_lost(why);
  }

  std::shared_ptr<media::PixelBuffer> convert(const std::uint8_t* data, std::uint32_t size) {
    if (width_ <= 0 || height_ <= 0 || size == 0) return nullptr;
    if (pixfmt_ == V4L2_PIX_FMT_YUYV) {
      if (size < static_cast<std::uint32_t>(stride_) * static_cast<std::uint32_t>(height_)) return nullptr;
      auto img = media::PixelBuffer::make(width_, height_);
      yuyv_to_bgra(data, stride_, *img);
      return img;
    }
    if (!tj_) return nullptr;
    int w = 0, h = 0, sub = 0, cs = 0;
    if (tjDecompressHeader3(tj_, data, size, &w, &h, &sub, &cs) != 0 || w <= 0 || h <= 0) return nullptr;
    auto img = media::PixelBuffer::make(w, h);
    if (tjDecompress2(tj_, data, size, img->pixels.data(), w, img->stride, h, TJPF_BGRA, TJFLAG_FASTDCT) != 0) {
      return nullptr;  // a damaged frame is skipped
    }
    return img;
  }

  int fd_;
  FrameDelivery delivery_;
  std::uint32_t pixfmt_;
  int width_, height_, stride_;
  tjhandle tj_ = nullptr;
  std::vector<std::pair<void*, std::size_t>> buffers_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace

void yuyv_to_bgra(const std::uint8_t* src, int src_stride, media::PixelBuffer& dst) {
  for (int y = 0; y < dst.height; ++y) {
    const std::uint8_t* s = src + static_cast<std::size_t>(y) * src_stride;
    std::uint8_t* d = dst.row(y);
    for (int x = 0; x + 1 < dst.width; x += 2) {
      int y0 = s[0] - 16, u = s[1] - 128, y1 = s[2] - 16, v = s[3] - 128;
      s += 4;
      int rv = 409 * v, guv = -100 * u - 208 * v, bu = 516 * u;
      int c0 = 298 * y0, c1 = 298 * y1;
      d[0] = clamp8((c0 + bu + 128) >> 8);
      d[1] = clamp8((c0 + guv + 128) >> 8);
      d[2] = clamp8((c0 + rv + 128) >> 8);
      d[3] = 255;
      d[4] = clamp8((c1 + bu + 128) >> 8);
      d[5] = clamp8((c1 + guv + 128) >> 8);
      d[6] = clamp8((c1 + rv + 128) >> 8);
      d[7] = 255;
      d += 8;
    }
  }
}

std::vector<Device> discover() {
  std::vector<Device> out;
  for (const auto& path : video_nodes()) {
    auto info = inspect(path);
    if (info && info->capture && (info->yuyv || info->mjpeg)) out.push_back(to_device(*info));
  }
  return out;
}

std::optional<Device> default_device() {
  for (const auto& path : video_nodes()) {
    auto info = inspect(path);
    if (info && info->capture) return to_device(*info);
  }
  return std::nullopt;
}

SessionResult open(const Device& device, VideoOutput output) {
  int fd = ::open(device.address.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(OpenFailure{OpenStep::Input, fmt::format("Cannot open {}: {}", device.address, std::strerror(errno))});
  }
  auto info = inspect(device.address);
  if (!info || !info->capture || !(info->yuyv || info->mjpeg)) {
    ::close(fd);
    return std::unexpected(OpenFailure{OpenStep::AddInput, "The device offers no picture format we can read"});
  }
  // Large pictures come as MJPEG from most cameras (raw YUYV is slow over USB at 720p); small ones raw.
  const int want_w = output.width > 0 ? output.width : 1280;
  const int want_h = output.height > 0 ? output.height : 720;
  std::vector<std::uint32_t> order;
  if (want_w * want_h > 640 * 480) order = {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV};
  else order = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG};
  v4l2_format fmt_set{};
  bool set = false;
  for (auto pf : order) {
    if ((pf == V4L2_PIX_FMT_YUYV && !info->yuyv) || (pf == V4L2_PIX_FMT_MJPEG && !info->mjpeg)) continue;
    fmt_set = {};
    fmt_set.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt_set.fmt.pix.width = static_cast<std::uint32_t>(want_w);
    fmt_set.fmt.pix.height = static_cast<std::uint32_t>(want_h);
    fmt_set.fmt.pix.pixelformat = pf;
    fmt_set.fmt.pix.field = V4L2_FIELD_NONE;
    if (xioctl(fd, VIDIOC_S_FMT, &fmt_set) == 0 &&
        (fmt_set.fmt.pix.pixelformat == V4L2_PIX_FMT_YUYV || fmt_set.fmt.pix.pixelformat == V4L2_PIX_FMT_MJPEG)) {
      set = true;
      break;
    }
  }
  if (!set) {
    ::close(fd);
    return std::unexpected(OpenFailure{OpenStep::AddOutput, "The camera refuses every picture format we read"});
  }
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  parm.parm.capture.timeperframe = {1, 30};
  xioctl(fd, VIDIOC_S_PARM, &parm);  // a camera that keeps its own rate is fine

  const int w = static_cast<int>(fmt_set.fmt.pix.width), h = static_cast<int>(fmt_set.fmt.pix.height);
  int stride = static_cast<int>(fmt_set.fmt.pix.bytesperline);
  if (stride < w * 2) stride = w * 2;
  auto session = std::make_unique<V4l2Session>(fd, std::move(output), fmt_set.fmt.pix.pixelformat, w, h, stride);
  std::string error;
  if (!session->map_buffers(error)) return std::unexpected(OpenFailure{OpenStep::AddOutput, error});
  return session;
}

}  // namespace quorvan::platform::devices::v4l2
