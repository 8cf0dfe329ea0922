#include "native-media/export/video_io.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}
#include <libyuv.h>

#include "native-media/export/rgba_to_yuv.hpp"

namespace quorvan::native_media::export_ {

namespace {

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// Paths go to the libraries with the file protocol named, so that a ':' in a name is no protocol.
std::string file_url(const std::string& path) { return "file:" + path; }

// The libraries' own chatter (encoder statistics) stays out of the program's error output.
void quiet_libraries() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

// The cores this process may run on (a taskset narrows them), at most 8.
int worker_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                      : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 1, 8);
}

// How far below the exporter's own threads a decoder's worker threads run (nice steps). The
// renderer's threads, on which every frame waits, then go first when the cores are all busy, and the
// decoders take the rest; with idle cores nothing changes. The H.264 encoder is the export's slowest
// stage (the others wait for it, most of the run): its threads keep the export's priority, for
// below it they would also yield to every other program on a busy machine and stretch the export.
constexpr int kCodecNiceSteps = 5;

// avcodec_open2 on a short-lived thread of lower priority: the worker threads the codec starts there
// inherit its priority, while the calling thread keeps its own.
int open_codec_lowered(AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options) {
  int err = 0;
  std::thread opener([&] {
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, 0);  // Linux: the calling thread's
    if (errno == 0) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::min(own + kCodecNiceSteps, 19));
    err = avcodec_open2(ctx, codec, options);
  });
  opener.join();
  return err;
}

}  // namespace

void RgbaImage::resize(int w, int h) {
  width = w;
  height = h;
  stride = w * 4;
  std::size_t need = static_cast<std::size_t>(stride) * static_cast<std::size_t>(h);
  if (pixels.size() < need) pixels.resize(need);
}

int even_dimension(std::uint32_t v) {
  std::uint32_t e = v & ~1u;
  if (e < 2) e = 2;
  if (e > 16384) e = 16384;
  return static_cast<int>(e);
}

// ---------------------------------------------------------------- decoder

struct VideoDecoder::Impl {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* sws = nullptr;
  int stream = -1;
  AVRational tb{1, 1};
  double start = 0;
  double end = std::numeric_limits<double>::infinity();
  bool input_done = false;  // the demuxer said end of file; the decoder is being drained
  bool at_eof = false;      // the decoder gave its last frame
  bool positioned = false;  // a seek has been made
  bool has_pending = false;  // `frame` holds a decoded frame past the last range's end
  double pending_time = 0;
  double last_consumed = -std::numeric_limits<double>::infinity();  // the newest frame handed out or dropped
  double convert_ms = 0;

  // How far ahead of the frames read a range may start and still be reached by decoding forward.
  static constexpr double kForwardWindow = 2.0;

  bool forward_reaches(double start) const {
    if (!positioned || at_eof) return false;
    constexpr double kEarly = 0.001;
    if (!(start - kEarly > last_consumed)) return false;  // a frame it needs was already used
    const double here = has_pending ? pending_time : last_consumed;
    return start - here <= kForwardWindow;
  }

  // The next decoded frame into `frame`; false at the end of the file. A packet the demuxer cannot
  // read (a file cut short) or the decoder refuses is an error: the pictures after it would be
  // missing from the export.
  Result<bool> receive() {
    for (;;) {
      int err = avcodec_receive_frame(dec, frame);
      if (err == 0) return true;
      if (err == AVERROR_EOF) {
        at_eof = true;
        return false;
      }
      if (err != AVERROR(EAGAIN)) return fail(fmt::format("Failed to decode video: {}", av_error_text(err)));
      if (input_done) {
        at_eof = true;
        return false;
      }
      if (auto fed = feed(); !fed) return fail(fed.error());
    }
  }

  // Hands the decoder the next packet of the track, or the end of the input.
  Result<void> feed() {
    for (;;) {
      int err = av_read_frame(fmt, pkt);
      if (err == AVERROR_EOF) {
        avcodec_send_packet(dec, nullptr);
        input_done = true;
        return ok();
      }
      if (err < 0) return fail(fmt::format("Failed to read video: {}", av_error_text(err)));
      if (pkt->stream_index != stream) {
        av_packet_unref(pkt);
        continue;
      }
      err = avcodec_send_packet(dec, pkt);
      av_packet_unref(pkt);
      if (err < 0 && err != AVERROR(EAGAIN)) return fail(fmt::format("Failed to decode video: {}", av_error_text(err)));
      return ok();
    }
  }

  ~Impl() {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
  }

  bool full_range() const { return frame->color_range == AVCOL_RANGE_JPEG || frame->format == AV_PIX_FMT_YUVJ420P; }
  bool bt709() const { return frame->colorspace == AVCOL_SPC_BT709; }
  bool is_i420() const { return frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P; }

  // Converts the decoded picture into `out` with the matrix and range the frame is tagged with.
  void to_rgba(RgbaImage& out) {
    const int w = frame->width, h = frame->height;
    out.resize(w, h);
    if (is_i420()) {
      i420_to_rgba(frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1], frame->data[2],
                   frame->linesize[2], w, h, full_range(), bt709(), out);
      return;
    }
    const bool full = full_range();
    sws = sws_getCachedContext(sws, w, h, static_cast<AVPixelFormat>(frame->format), w, h, AV_PIX_FMT_RGBA,
                               SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) return;
    const int* coeffs = sws_getCoefficients(bt709() ? SWS_CS_ITU709 : SWS_CS_ITU601);
    sws_setColorspaceDetails(sws, coeffs, full ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16,
                             1 << 16);
    std::uint8_t* dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {out.stride, 0, 0, 0};
    sws_scale(sws, frame->data, frame->linesize, 0, h, dst, dst_stride);
  }

  // Keeps the decoded picture in `out`: its planes copied, or its RGBA picture for another layout.
  void keep(YuvPicture& out) {
    const int w = frame->width, h = frame->height;
    out.width = w;
    out.height = h;
    out.full_range = full_range();
    out.bt709 = bt709();
    out.is_rgba = !is_i420();
    if (out.is_rgba) {
      to_rgba(out.rgba);
      return;
    }
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    out.y.resize(static_cast<std::size_t>(w) * h);
    out.u.resize(static_cast<std::size_t>(cw) * ch);
    out.v.resize(static_cast<std::size_t>(cw) * ch);
    libyuv::I420Copy(frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1], frame->data[2],
                     frame->linesize[2], out.y.data(), w, out.u.data(), cw, out.v.data(), cw, w, h);
  }

  // The next frame of the range left in `frame` with its time; false at the end of the range or file.
  Result<bool> advance(double& pts) {
    // A frame a millisecond early still counts as the one shown at the range's start.
    constexpr double kEarly = 0.001;
    for (;;) {
      if (!has_pending) {
        auto got = receive();
        if (!got) return fail(got.error());
        if (!*got) return false;
      }
      has_pending = false;
      std::int64_t t = frame->best_effort_timestamp;
      if (t == AV_NOPTS_VALUE) t = frame->pts;
      const double sec = t == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(t) * av_q2d(tb);
      if (sec < start - kEarly) {
        last_consumed = sec;
        av_frame_unref(frame);
        continue;
      }
      if (sec >= end) {
        // Kept: it may open the next range.
        has_pending = true;
        pending_time = sec;
        return false;
      }
      last_consumed = sec;
      pts = sec;
      return true;
    }
  }

  // One frame handed out through `take`, timed into convert_ms.
  template <class Take>
  Result<bool> next_with(double& pts, Take&& take) {
    auto got = advance(pts);
    if (!got || !*got) return got;
    const auto convert_started = std::chrono::steady_clock::now();
    take();
    convert_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - convert_started).count();
    av_frame_unref(frame);
    return true;
  }

  // libyuv's "ARGB" is B, G, R, A in memory; with U and V swapped and the mirrored matrix it writes
  // R, G, B, A.
  static void i420_to_rgba(const std::uint8_t* y, int ys, const std::uint8_t* u, int us, const std::uint8_t* v, int vs,
                           int w, int h, bool full, bool bt709, RgbaImage& out) {
    const libyuv::YuvConstants* m = bt709 ? (full ? &libyuv::kYvuF709Constants : &libyuv::kYvuH709Constants)
                                          : (full ? &libyuv::kYvuJPEGConstants : &libyuv::kYvuI601Constants);
    libyuv::I420ToARGBMatrix(y, ys, v, vs, u, us, out.pixels.data(), out.stride, m, w, h);
  }
};

VideoDecoder::VideoDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
double VideoDecoder::convert_ms() const { return impl_->convert_ms; }
VideoDecoder::~VideoDecoder() = default;

Result<std::unique_ptr<VideoDecoder>> VideoDecoder::open(const std::string& path, int max_threads) {
  quiet_libraries();
  auto impl = std::make_unique<Impl>();
  int err = avformat_open_input(&impl->fmt, file_url(path).c_str(), nullptr, nullptr);
  if (err < 0) return fail(fmt::format("Failed to load video: {}", av_error_text(err)));
  err = avformat_find_stream_info(impl->fmt, nullptr);
  if (err < 0) return fail(fmt::format("Failed to load video: {}", av_error_text(err)));
  const AVCodec* codec = nullptr;
  impl->stream = av_find_best_stream(impl->fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (impl->stream < 0 || !codec) return fail("No video track found");
  AVStream* st = impl->fmt->streams[impl->stream];
  for (unsigned i = 0; i < impl->fmt->nb_streams; ++i) {
    if (static_cast<int>(i) != impl->stream) impl->fmt->streams[i]->discard = AVDISCARD_ALL;
  }
  impl->tb = st->time_base;
  impl->dec = avcodec_alloc_context3(codec);
  if (!impl->dec) return fail("Failed to load video: out of memory");
  avcodec_parameters_to_context(impl->dec, st->codecpar);
  impl->dec->thread_count = max_threads > 0 ? std::min(max_threads, worker_threads()) : worker_threads();
  impl->dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  err = open_codec_lowered(impl->dec, codec, nullptr);
  if (err < 0) return fail(fmt::format("Failed to load video: {}", av_error_text(err)));
  impl->pkt = av_packet_alloc();
  impl->frame = av_frame_alloc();
  if (!impl->pkt || !impl->frame) return fail("Failed to load video: out of memory");

  VideoInfo info;
  info.width = st->codecpar->width;
  info.height = st->codecpar->height;
  AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
  info.fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
  if (st->duration > 0) info.duration = static_cast<double>(st->duration) * av_q2d(st->time_base);
  else if (impl->fmt->duration > 0) info.duration = static_cast<double>(impl->fmt->duration) / AV_TIME_BASE;
  std::unique_ptr<VideoDecoder> d(new VideoDecoder(std::move(impl)));
  d->info_ = info;
  return d;
}

Result<void> VideoDecoder::set_range(double start, double end) {
  Impl& m = *impl_;
  m.start = start;
  m.end = end;
  // A range a little ahead of the frames already read goes on decoding forward: a cut of many short
  // clips reads the file once instead of seeking back to a key frame for every clip.
  if (m.forward_reaches(start)) return ok();
  m.has_pending = false;
  m.at_eof = false;
  m.input_done = false;
  m.last_consumed = -std::numeric_limits<double>::infinity();
  av_frame_unref(m.frame);
  avcodec_flush_buffers(m.dec);
  auto ts = static_cast<std::int64_t>(std::floor(std::max(start, 0.0) / av_q2d(m.tb)));
  int err = av_seek_frame(m.fmt, m.stream, ts, AVSEEK_FLAG_BACKWARD);
  if (err < 0) {
    // Some files seek only by bytes or not at all; reading from the top always works.
    err = avformat_seek_file(m.fmt, m.stream, std::numeric_limits<std::int64_t>::min(), 0, 0, 0);
    if (err < 0) return fail(fmt::format("Failed to seek: {}", av_error_text(err)));
  }
  m.positioned = true;
  return ok();
}

Result<bool> VideoDecoder::next(RgbaImage& out, double& pts) {
  return impl_->next_with(pts, [&] { impl_->to_rgba(out); });
}

Result<bool> VideoDecoder::next(YuvPicture& out, double& pts) {
  return impl_->next_with(pts, [&] { impl_->keep(out); });
}

void VideoDecoder::to_rgba(const YuvPicture& in, RgbaImage& out) {
  if (in.is_rgba) {
    out.resize(in.rgba.width, in.rgba.height);
    for (int y = 0; y < in.rgba.height; ++y)
      std::memcpy(out.row(y), in.rgba.row(y), static_cast<std::size_t>(in.rgba.width) * 4);
    return;
  }
  out.resize(in.width, in.height);
  const int cw = (in.width + 1) / 2;
  Impl::i420_to_rgba(in.y.data(), in.width, in.u.data(), cw, in.v.data(), cw, in.width, in.height, in.full_range,
                     in.bt709, out);
}

// ---------------------------------------------------------------- encoder

struct Mp4Encoder::Impl {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* enc = nullptr;
  AVStream* st = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  YuvMatrix matrix = YuvMatrix::Bt709;
  std::array<AVFrame*, Mp4Encoder::kSlots> slots{};  // slots[0] is `frame`
  int fps = 60;
  bool header_written = false;
  bool finished = false;

  ~Impl() {
    if (fmt && header_written && !finished) av_write_trailer(fmt);
    for (std::size_t i = 1; i < slots.size(); ++i) av_frame_free(&slots[i]);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&enc);
    if (fmt) {
      if (fmt->pb) avio_closep(&fmt->pb);
      avformat_free_context(fmt);
    }
  }

  Result<void> drain(bool flushing) {
    for (;;) {
      int err = avcodec_receive_packet(enc, pkt);
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return ok();
      if (err < 0) return fail(fmt::format("Failed to encode frame: {}", av_error_text(err)));
      // The encoder's packets are timed in frames (1/fps) and last one frame each.
      pkt->duration = 1;
      av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
      pkt->stream_index = st->index;
      err = av_interleaved_write_frame(fmt, pkt);
      av_packet_unref(pkt);
      if (err < 0) return fail(fmt::format("Failed to append frame: {}", av_error_text(err)));
      (void)flushing;
    }
  }
};

Mp4Encoder::Mp4Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Mp4Encoder::~Mp4Encoder() = default;

int Mp4Encoder::width() const { return impl_->enc->width; }
int Mp4Encoder::height() const { return impl_->enc->height; }

Result<std::unique_ptr<Mp4Encoder>> Mp4Encoder::create(const std::string& path, const EncoderSettings& s) {
  quiet_libraries();
  auto impl = std::make_unique<Impl>();
  impl->fps = std::max(1, s.fps);
  int err = avformat_alloc_output_context2(&impl->fmt, nullptr, "mp4", nullptr);
  if (err < 0 || !impl->fmt) return fail(fmt::format("Failed to create writer: {}", av_error_text(err)));
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return fail("Failed to create writer: the H.264 encoder is missing");
  impl->enc = avcodec_alloc_context3(codec);
  impl->st = avformat_new_stream(impl->fmt, nullptr);
  impl->frame = av_frame_alloc();
  impl->pkt = av_packet_alloc();
  if (!impl->enc || !impl->st || !impl->frame || !impl->pkt) return fail("Failed to create writer: out of memory");

  AVCodecContext* enc = impl->enc;
  enc->width = even_dimension(static_cast<std::uint32_t>(std::max(s.width, 0)));
  enc->height = even_dimension(static_cast<std::uint32_t>(std::max(s.height, 0)));
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = AVRational{1, impl->fps};
  enc->framerate = AVRational{impl->fps, 1};
  enc->bit_rate = std::max<std::int64_t>(s.bitrate, 1000);
  enc->gop_size = 2 * impl->fps;
  enc->max_b_frames = 2;
  enc->profile = FF_PROFILE_H264_HIGH;
  enc->thread_count = worker_threads();
  enc->color_range = AVCOL_RANGE_MPEG;
  const bool hd = enc->height >= 720;
  enc->colorspace = hd ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
  enc->color_primaries = hd ? AVCOL_PRI_BT709 : AVCOL_PRI_SMPTE170M;
  enc->color_trc = hd ? AVCOL_TRC_BT709 : AVCOL_TRC_SMPTE170M;
  if (impl->fmt->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* enc_opts = nullptr;
  av_dict_set(&enc_opts, "preset", s.preset.c_str(), 0);
  av_dict_set(&enc_opts, "profile", "high", 0);
  // High profile with CABAC whatever the preset would choose on its own.
  av_dict_set(&enc_opts, "x264-params", "cabac=1:8x8dct=1", 0);
  err = avcodec_open2(enc, codec, &enc_opts);
  av_dict_free(&enc_opts);
  if (err < 0) return fail(fmt::format("Failed to create writer: {}", av_error_text(err)));
  avcodec_parameters_from_context(impl->st->codecpar, enc);
  impl->st->time_base = enc->time_base;
  impl->st->avg_frame_rate = enc->framerate;

  impl->frame->format = AV_PIX_FMT_YUV420P;
  impl->frame->width = enc->width;
  impl->frame->height = enc->height;
  impl->frame->color_range = enc->color_range;
  impl->frame->colorspace = enc->colorspace;
  impl->frame->color_primaries = enc->color_primaries;
  impl->frame->color_trc = enc->color_trc;
  err = av_frame_get_buffer(impl->frame, 0);
  if (err < 0) return fail(fmt::format("Failed to create writer: {}", av_error_text(err)));
  impl->slots[0] = impl->frame;
  for (std::size_t i = 1; i < impl->slots.size(); ++i) {
    AVFrame* f = impl->slots[i] = av_frame_alloc();
    if (!f) return fail("Failed to create writer: out of memory");
    f->format = impl->frame->format;
    f->width = impl->frame->width;
    f->height = impl->frame->height;
    f->color_range = impl->frame->color_range;
    f->colorspace = impl->frame->colorspace;
    f->color_primaries = impl->frame->color_primaries;
    f->color_trc = impl->frame->color_trc;
    err = av_frame_get_buffer(f, 0);
    if (err < 0) return fail(fmt::format("Failed to create writer: {}", av_error_text(err)));
  }

  impl->matrix = hd ? YuvMatrix::Bt709 : YuvMatrix::Bt601;

  // The muxer reopens the file by this name when it moves the index to the front.
  impl->fmt->url = av_strdup(file_url(path).c_str());
  err = avio_open(&impl->fmt->pb, file_url(path).c_str(), AVIO_FLAG_WRITE);
  if (err < 0) return fail(fmt::format("Failed to create writer: {}", av_error_text(err)));
  AVDictionary* mux_opts = nullptr;
  av_dict_set(&mux_opts, "movflags", "+faststart", 0);
  err = avformat_write_header(impl->fmt, &mux_opts);
  av_dict_free(&mux_opts);
  if (err < 0) return fail(fmt::format("Failed to start writing: {}", av_error_text(err)));
  impl->header_written = true;
  return std::unique_ptr<Mp4Encoder>(new Mp4Encoder(std::move(impl)));
}

Result<void> Mp4Encoder::convert(const RgbaImage& image, int slot) {
  Impl& m = *impl_;
  if (slot < 0 || slot >= kSlots) return fail("Failed to append frame: no such picture slot");
  AVFrame* const frame = m.slots[static_cast<std::size_t>(slot)];
  if (image.width != m.enc->width || image.height != m.enc->height) {
    return fail(fmt::format("Failed to append frame: picture is {}x{}, the writer {}x{}", image.width, image.height,
                            m.enc->width, m.enc->height));
  }
  int err = av_frame_make_writable(frame);
  if (err < 0) return fail(fmt::format("Failed to append frame: {}", av_error_text(err)));
  // The one conversion of every rendered picture, with the matrix the stream is tagged with.
  const YuvPlanes planes{frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1],
                         frame->data[2], frame->linesize[2]};
  if (!rgba_to_i420(image.pixels.data(), image.stride, image.width, image.height, m.matrix, planes))
    return fail("Failed to append frame: the picture cannot be converted");
  return ok();
}

Result<void> Mp4Encoder::append_converted(std::int64_t frame_number, int slot) {
  Impl& m = *impl_;
  if (slot < 0 || slot >= kSlots) return fail("Failed to append frame: no such picture slot");
  AVFrame* const frame = m.slots[static_cast<std::size_t>(slot)];
  frame->pts = frame_number;
  int err = avcodec_send_frame(m.enc, frame);
  if (err < 0) return fail(fmt::format("Failed to append frame: {}", av_error_text(err)));
  return m.drain(false);
}

Result<void> Mp4Encoder::finish() {
  Impl& m = *impl_;
  if (m.finished) return ok();
  int err = avcodec_send_frame(m.enc, nullptr);
  if (err < 0 && err != AVERROR_EOF) return fail(fmt::format("Export failed: {}", av_error_text(err)));
  if (auto r = m.drain(true); !r) return fail(fmt::format("Export failed: {}", r.error()));
  m.finished = true;
  err = av_write_trailer(m.fmt);
  if (err < 0) return fail(fmt::format("Export failed: {}", av_error_text(err)));
  err = avio_closep(&m.fmt->pb);
  if (err < 0) return fail(fmt::format("Export failed: {}", av_error_text(err)));
  return ok();
}

}  // namespace quorvan::native_media::export_
