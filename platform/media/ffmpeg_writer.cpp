// The asset writer on FFmpeg's libraries: libx264 or aac into the mp4 muxer in fragmented mode, over a
// custom I/O context that collects the bytes in memory. The muxer's header markers tell the
// initialisation segment apart from the movie fragments; we cut a fragment ourselves at the first
// key frame (every audio packet is one) at or past the preferred interval.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}
#include <libyuv.h>

#include "platform/media/asset_writer.hpp"
#include "platform/media/h264_repeats.hpp"

namespace quorvan::platform::media {

namespace {

template <class T>
using Result = std::expected<T, std::string>;

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

constexpr int kVideoTimescale = 90000;
// Frame threads of a low-latency video encoder: what it holds at most (6 frames: 0.1 s at 60 a second).
constexpr int kLowLatencyThreads = 6;
// Repeats of one picture the encoder encodes before it is drained and the repeats after them are
// made without it (0.1 s at 60 a second): while the screen moves, a repeat now and then stays in the
// encoder's stream; a still screen costs no encoding past this. A run of repeats made without the
// encoder that a new picture ends within kShortSkipRun costs more than it saved (the new picture is
// an IDR picture of a fresh encoder): the next run waits twice as long, up to kMostEncodedRepeats;
// a run of kLongSkipRun or more brings the wait back to kEncodedRepeatsBeforeSkips. A screen that
// moves but whose pictures come late (a busy machine) so stays with one encoder.
constexpr int kEncodedRepeatsBeforeSkips = 6;
constexpr int kMostEncodedRepeats = 120;
constexpr int kShortSkipRun = 30;
constexpr int kLongSkipRun = 60;
// A screen that showed this many new pictures in the last second moves (its pictures come late on a
// busy machine, and the slots between are repeats): the encoder is kept.
constexpr std::size_t kMovingPictures = 15;

struct VideoItem {
  std::shared_ptr<const PixelBuffer> image;
  MediaTime pts;
  bool catch_up = false;  // a repeat that catches up with the capture: made without the encoder when it can be
};
struct AudioItem {
  AudioSampleBuffer samples;
};
struct FinishItem {
  std::function<void()> completion;
};
using Item = std::variant<VideoItem, AudioItem, FinishItem>;

enum class Kind { None, Video, Audio };

class FfmpegWriter final : public AssetWriter {
 public:
  FfmpegWriter(SegmentDelegate& delegate, WriterOptions options) : delegate_(delegate), options_(options) {}

  ~FfmpegWriter() override {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      queue_.clear();
    }
    work_cv_.notify_all();
    ready_cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    release_codec();
  }

  bool add_video_input(const VideoInputSettings& s) override {
    std::lock_guard lock(mutex_);
    if (kind_ != Kind::None || status_ != WriterStatus::Unknown) return false;
    if (s.width < 2 || s.height < 2 || s.average_bit_rate <= 0) return false;
    video_ = s;
    video_.width &= ~1;
    video_.height &= ~1;
    kind_ = Kind::Video;
    return true;
  }

  bool add_audio_input(const AudioInputSettings& s) override {
    std::lock_guard lock(mutex_);
    if (kind_ != Kind::None || status_ != WriterStatus::Unknown) return false;
    if (s.sample_rate <= 0 || s.channels < 1 || s.channels > 2 || s.bit_rate <= 0) return false;
    audio_ = s;
    kind_ = Kind::Audio;
    return true;
  }

  bool start_writing() override {
    std::unique_lock lock(mutex_);
    if (status_ != WriterStatus::Unknown || kind_ == Kind::None) return false;
    lock.unlock();
    auto opened = kind_ == Kind::Video ? open_video() : open_audio();
    if (opened) opened = open_muxer();
    lock.lock();
    if (!opened) {
      error_ = opened.error();
      status_ = WriterStatus::Failed;
      lock.unlock();
      release_codec();
      return false;
    }
    status_ = WriterStatus::Writing;
    worker_ = std::thread([this] { run(); });
    return true;
  }

  void start_session(MediaTime source_time) override {
    std::lock_guard lock(mutex_);
    session_start_ = source_time;
  }

  bool ready_for_more_media_data() const override {
    std::lock_guard lock(mutex_);
    return ready_locked();
  }

  bool wait_until_ready(std::chrono::nanoseconds limit) const override {
    std::unique_lock lock(mutex_);
    ready_cv_.wait_for(lock, limit, [this] { return ready_locked() || !accepting_locked(); });
    return ready_locked();
  }

  bool append_pixel_buffer(std::shared_ptr<const PixelBuffer> image, MediaTime pts) override {
    if (!image || image->width < 1 || image->height < 1 || !pts.valid) return false;
    return push(VideoItem{std::move(image), pts}, Kind::Video);
  }

  bool append_catch_up_repeat(std::shared_ptr<const PixelBuffer> image, MediaTime pts) override {
    if (!image || image->width < 1 || image->height < 1 || !pts.valid) return false;
    return push(VideoItem{std::move(image), pts, true}, Kind::Video);
  }

  bool append_audio(const AudioSampleBuffer& samples) override {
    if (!samples.format.valid() || samples.frames <= 0 || !samples.pts.valid || samples.buffer_count() == 0) {
      return false;
    }
    return push(AudioItem{samples}, Kind::Audio);
  }

  void mark_as_finished() override {
    std::lock_guard lock(mutex_);
    input_finished_ = true;
    ready_cv_.notify_all();
  }

  void finish_writing(std::function<void()> completion) override {
    std::unique_lock lock(mutex_);
    input_finished_ = true;
    if (status_ != WriterStatus::Writing || finishing_) {
      lock.unlock();
      if (completion) completion();
      return;
    }
    finishing_ = true;
    queue_.push_back(FinishItem{std::move(completion)});
    lock.unlock();
    work_cv_.notify_one();
  }

  void cancel_writing() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    queue_.clear();
    if (status_ == WriterStatus::Writing || status_ == WriterStatus::Unknown) status_ = WriterStatus::Cancelled;
    work_cv_.notify_all();
    ready_cv_.notify_all();
  }

  WriterStatus status() const override {
    std::lock_guard lock(mutex_);
    return status_;
  }
  std::string error() const override {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  // ---- the queue (any thread) ----
  bool accepting_locked() const { return status_ == WriterStatus::Writing && !input_finished_ && !cancelled_; }
  bool ready_locked() const {
    if (!accepting_locked()) return false;
    int limit = kind_ == Kind::Video ? options_.video_queue_limit : options_.audio_queue_limit;
    return static_cast<int>(queue_.size()) < limit;
  }

  bool push(Item item, Kind kind) {
    std::unique_lock lock(mutex_);
    if (kind != kind_ || !accepting_locked()) return false;
    queue_.push_back(std::move(item));
    lock.unlock();
    work_cv_.notify_one();
    return true;
  }

  void fail_locked(std::string text) {
    if (status_ == WriterStatus::Writing) {
      status_ = WriterStatus::Failed;
      error_ = std::move(text);
      spdlog::debug("[AssetWriter] failed: {}", error_);
    }
    ready_cv_.notify_all();
  }
  void set_failed(std::string text) {
    std::lock_guard lock(mutex_);
    fail_locked(std::move(text));
  }
  bool failed() {
    std::lock_guard lock(mutex_);
    return status_ != WriterStatus::Writing;
  }

  // ---- the writer's thread ----
  void run() {
    // The initialisation segment goes to the delegate first, before any sample: a track killed
    // before its first fragment still has it, and a disk that fills later cannot keep it from being
    // written. On this thread, so that the caller's capture does not wait for the disk.
    write_init_now();
    for (;;) {
      Item item;
      MediaTime session;
      {
        std::unique_lock lock(mutex_);
        work_cv_.wait(lock, [this] { return cancelled_ || !queue_.empty(); });
        if (cancelled_) return;
        item = std::move(queue_.front());
        queue_.pop_front();
        session = session_start_;
      }
      ready_cv_.notify_all();
      if (auto* v = std::get_if<VideoItem>(&item)) {
        if (!failed()) encode_video(*v, session);
      } else if (auto* a = std::get_if<AudioItem>(&item)) {
        if (!failed()) encode_audio(a->samples, session);
      } else {
        auto& f = std::get<FinishItem>(item);
        finish();
        if (f.completion) f.completion();
        return;
      }
    }
  }

  // ---- encoder and muxer set-up ----
  // An H.264 encoder with the input's settings; every one made this way writes the same header.
  Result<AVCodecContext*> make_video_encoder() const {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return std::unexpected("The H.264 encoder is not available");
    AVCodecContext* e = avcodec_alloc_context3(codec);
    if (!e) return std::unexpected("Cannot make the H.264 encoder");
    e->width = video_.width;
    e->height = video_.height;
    e->pix_fmt = AV_PIX_FMT_YUV420P;
    e->time_base = AVRational{1, kVideoTimescale};
    double fps = video_.expected_frame_rate > 0 ? video_.expected_frame_rate : 30.0;
    e->framerate = av_d2q(fps, 1000);
    e->bit_rate = video_.average_bit_rate;
    e->max_b_frames = 0;  // samples leave in capture order, so a cut never splits a reordered group
    e->gop_size = video_.max_key_frame_interval > 0 ? video_.max_key_frame_interval : 600;
    e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    e->color_range = AVCOL_RANGE_MPEG;
    // The pictures are converted with the BT.601 matrix whatever their size; the stream says so.
    e->colorspace = AVCOL_SPC_SMPTE170M;
    e->color_primaries = AVCOL_PRI_SMPTE170M;
    e->color_trc = AVCOL_TRC_SMPTE170M;
    av_opt_set(e->priv_data, "preset", video_.preset.c_str(), 0);
    av_opt_set(e->priv_data, "profile", video_.profile.c_str(), 0);
    av_opt_set(e->priv_data, "forced-idr", "1", 0);
    // Low latency: a few frame threads and no look-ahead, so a frame leaves the encoder at most
    // kLowLatencyThreads frames after it went in (sliced threads would hand each frame over at once,
    // at a fifth more CPU a frame). Key frames are where the segments need them, never at scene cuts,
    // so no frame pays for the half-size analysis that finds those.
    if (video_.low_latency) {
      av_opt_set(e->priv_data, "x264-params",
                 fmt::format("threads={}:sync-lookahead=0:rc-lookahead=0:scenecut=0", kLowLatencyThreads).c_str(), 0);
    }
    int err = avcodec_open2(e, codec, nullptr);
    if (err < 0) {
      avcodec_free_context(&e);
      return std::unexpected(fmt::format("Cannot open the H.264 encoder: {}", av_error_text(err)));
    }
    return e;
  }

  std::span<const std::uint8_t> header_of(const AVCodecContext* e) const {
    if (!e->extradata || e->extradata_size <= 0) return {};
    return {e->extradata, static_cast<std::size_t>(e->extradata_size)};
  }

  Result<void> open_video() {
    auto made = make_video_encoder();
    if (!made) return std::unexpected(made.error());
    enc_ = *made;
    codec_time_base_ = enc_->time_base;
    const auto header = header_of(enc_);
    header_.assign(header.begin(), header.end());
    if (!header_.empty()) repeats_ = H264Repeats::from_header(header_);
    frame_ = av_frame_alloc();
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = video_.width;
    frame_->height = video_.height;
    if (av_frame_get_buffer(frame_, 0) < 0) return std::unexpected("Cannot allocate a video frame");
    return {};
  }

  Result<void> open_audio() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return std::unexpected("The AAC encoder is not available");
    enc_ = avcodec_alloc_context3(codec);
    enc_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc_->sample_rate = audio_.sample_rate;
    av_channel_layout_default(&enc_->ch_layout, audio_.channels);
    enc_->bit_rate = audio_.bit_rate;
    enc_->time_base = AVRational{1, audio_.sample_rate};
    codec_time_base_ = enc_->time_base;
    enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int err = avcodec_open2(enc_, codec, nullptr);
    if (err < 0) return std::unexpected(fmt::format("Cannot open the AAC encoder: {}", av_error_text(err)));
    fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, audio_.channels, enc_->frame_size * 4);
    priming_ = enc_->initial_padding;
    priming_left_ = priming_;
    return {};
  }

  static int write_data(void* opaque, std::uint8_t* buf, int size, AVIODataMarkerType type, std::int64_t) {
    auto* self = static_cast<FfmpegWriter*>(opaque);
    auto& target = type == AVIO_DATA_MARKER_HEADER ? self->init_bytes_ : self->media_bytes_;
    target.insert(target.end(), buf, buf + size);
    return size;
  }

  Result<void> open_muxer() {
    int err = avformat_alloc_output_context2(&mux_, nullptr, "mp4", nullptr);
    if (err < 0 || !mux_) return std::unexpected(fmt::format("Cannot make the MPEG-4 muxer: {}", av_error_text(err)));
    constexpr int kIoSize = 1 << 16;
    auto* io_buf = static_cast<unsigned char*>(av_malloc(kIoSize));
    io_ = avio_alloc_context(io_buf, kIoSize, 1, this, nullptr, nullptr, nullptr);
    io_->write_data_type = &FfmpegWriter::write_data;
    io_->ignore_boundary_point = 1;
    mux_->pb = io_;
    mux_->flags |= AVFMT_FLAG_CUSTOM_IO;
    stream_ = avformat_new_stream(mux_, nullptr);
    avcodec_parameters_from_context(stream_->codecpar, enc_);
    if (repeats_ && !add_repeat_parameter_set(stream_->codecpar)) repeats_.reset();
    stream_->time_base = enc_->time_base;
    AVDictionary* opts = nullptr;
    // The header becomes the initialisation segment; each of our flushes one movie fragment. Times start
    // at 0 on every track, so no edit list is needed.
    av_dict_set(&opts, "movflags", "frag_custom+empty_moov+default_base_moof+skip_trailer", 0);
    av_dict_set(&opts, "use_editlist", "0", 0);
    err = avformat_write_header(mux_, &opts);
    av_dict_free(&opts);
    if (err < 0) return std::unexpected(fmt::format("Cannot start the MPEG-4 muxer: {}", av_error_text(err)));
    pkt_ = av_packet_alloc();
    pending_ = av_packet_alloc();
    repeat_pkt_ = av_packet_alloc();
    interval_ = av_rescale_q(static_cast<std::int64_t>(options_.preferred_segment_interval * 1e6),
                             AVRational{1, 1'000'000}, stream_->time_base);
    if (interval_ <= 0) interval_ = 1;
    if (options_.fragment_interval > 0 && options_.fragment_interval < options_.preferred_segment_interval) {
      part_interval_ = av_rescale_q(static_cast<std::int64_t>(options_.fragment_interval * 1e6),
                                    AVRational{1, 1'000'000}, stream_->time_base);
      if (part_interval_ <= 0) part_interval_ = 1;
    }
    return {};
  }

  // The repeats' picture parameter set goes into the stream's header beside the encoder's.
  bool add_repeat_parameter_set(AVCodecParameters* par) {
    const std::vector<std::uint8_t> pps = repeats_->parameter_set();
    const std::size_t size = static_cast<std::size_t>(par->extradata_size) + pps.size();
    auto* bytes = static_cast<std::uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!bytes) return false;
    if (par->extradata_size > 0) std::memcpy(bytes, par->extradata, static_cast<std::size_t>(par->extradata_size));
    std::memcpy(bytes + par->extradata_size, pps.data(), pps.size());
    av_freep(&par->extradata);
    par->extradata = bytes;
    par->extradata_size = static_cast<int>(size);
    return true;
  }

  // With the moov held back, the muxer writes the header at its first flush: an empty flush before
  // any sample writes the header alone.
  void write_init_now() {
    avio_flush(io_);
    if (init_bytes_.empty()) {
      av_write_frame(mux_, nullptr);
      avio_flush(io_);
    }
    hand_over_init();
  }

  void release_codec() {
    if (mux_) {
      avformat_free_context(mux_);
      mux_ = nullptr;
    }
    if (io_) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
    if (enc_) avcodec_free_context(&enc_);
    release_spares();
    if (frame_) av_frame_free(&frame_);
    if (pkt_) av_packet_free(&pkt_);
    if (pending_) av_packet_free(&pending_);
    if (repeat_pkt_) av_packet_free(&repeat_pkt_);
    if (sws_) {
      sws_freeContext(sws_);
      sws_ = nullptr;
    }
    if (swr_) swr_free(&swr_);
    if (fifo_) {
      av_audio_fifo_free(fifo_);
      fifo_ = nullptr;
    }
  }

  // ---- video ----
  // A new picture is converted and encoded. A repeat of the picture before (a still screen) is
  // encoded too while the run of repeats is short; after kEncodedRepeatsBeforeSkips of them the
  // encoder is drained, so that everything it held is in the stream, and the repeats after that are
  // written at once as pictures that copy the last one, with no encoder and no wait. A key frame the
  // segments need during such a run, and the next new picture, go to a fresh encoder (made ahead,
  // its header checked against the stream's), whose first picture is an IDR picture. Catch-up
  // repeats let the encoder go at once, still screen or not, as soon as a fresh encoder is ready.
  void encode_video(const VideoItem& item, MediaTime session) {
    MediaTime t = item.pts - (session.valid ? session : MediaTime::zero());
    if (!t.valid || t.value < 0) return;  // before the session start
    std::int64_t ticks = t.rescaled(kVideoTimescale).value;
    if (have_last_frame_ && ticks <= last_frame_ticks_) return;  // times must rise

    const bool repeat = item.image == converted_;
    if (!repeat && !convert(item)) return;
    if (!repeat) {
      recent_pictures_.push_back(ticks);
      while (recent_pictures_.front() <= ticks - kVideoTimescale) recent_pictures_.pop_front();
    }
    // Key frames where the cut policy needs them: at the first frame of every segment, and no further
    // apart than the stated maximum.
    bool key = !have_last_frame_ || ticks >= segment_anchor_ticks_ + interval_ticks();
    if (!key && video_.max_key_frame_interval_duration > 0 &&
        ticks >= last_key_ticks_ + static_cast<std::int64_t>(video_.max_key_frame_interval_duration * kVideoTimescale)) {
      key = true;
    }
    if (key) {
      segment_anchor_ticks_ = ticks;
      last_key_ticks_ = ticks;
    }
    have_last_frame_ = true;
    last_frame_ticks_ = ticks;

    if (!skipping_ && repeat && item.catch_up && !key && repeats_ && fresh_encoders_ && collect_spare()) {
      drain_to_skips(true);
      catch_up_run_ = true;
    }
    bool drain_now = false;
    if (skipping_) {
      collect_spare();
      make_spare_ahead();
      if (repeat && !key && repeats_->can_follow()) {
        write_repeat(ticks);
        ++skips_in_run_;
        return;
      }
      // A key frame of the still picture, or a new picture: a fresh encoder's first picture, an IDR
      // picture. A key frame is drained at once, and the run goes on without the encoder, when
      // another fresh encoder is ready for the next new picture.
      if (!resume_encoder(repeat)) return;
      last_key_ticks_ = ticks;
      drain_now = repeat && !spares_.empty();
    }
    encoded_repeats_ = repeat ? encoded_repeats_ + 1 : 0;
    if (repeat) make_spare_ahead();
    if (!send_video_frame(ticks, key)) return;
    if (drain_now) {
      drain_to_skips(false);
    } else if (repeat && encoded_repeats_ >= skip_after_ && repeats_ && fresh_encoders_ && still() && collect_spare()) {
      drain_to_skips(true);
      catch_up_run_ = false;
    }
  }

  // Converts a new picture into the encoder's frame, which then holds it until the next one: a
  // repeat of it needs no conversion. A picture of the output's size (or one pixel larger, from an
  // odd size) is converted by libyuv's vector code, the odd pixel cropped; a picture of any other
  // size is scaled by swscale. Both use the BT.601 matrix with limited range.
  bool convert(const VideoItem& item) {
    const PixelBuffer& img = *item.image;
    converted_.reset();
    if (av_frame_make_writable(frame_) < 0) {
      set_failed("Cannot allocate a video frame");
      return false;
    }
    const bool same_size = img.width >= video_.width && img.width - video_.width <= 1 &&
                           img.height >= video_.height && img.height - video_.height <= 1;
    if (same_size) {
      libyuv::ARGBToI420(img.pixels.data(), img.stride, frame_->data[0], frame_->linesize[0], frame_->data[1],
                         frame_->linesize[1], frame_->data[2], frame_->linesize[2], video_.width, video_.height);
    } else if (!scale(img)) {
      return false;
    }
    converted_ = item.image;
    return true;
  }

  bool send_video_frame(std::int64_t ticks, bool key) {
    frame_->pts = ticks;
    frame_->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    frame_->key_frame = key ? 1 : 0;
    int err = avcodec_send_frame(enc_, frame_);
    if (err < 0) {
      set_failed(fmt::format("H.264 encoding failed: {}", av_error_text(err)));
      return false;
    }
    drain_encoder();
    return true;
  }

  // Whether the screen is still: few new pictures in the last second.
  bool still() const {
    const std::int64_t since = last_frame_ticks_ - kVideoTimescale;
    return std::count_if(recent_pictures_.begin(), recent_pictures_.end(),
                         [since](std::int64_t t) { return t > since; }) < static_cast<std::ptrdiff_t>(kMovingPictures);
  }

  // Fresh encoders for after the repeats, made ahead of their use on a thread of their own (one at a
  // time), so that the writer never waits for one: a run of repeats goes on in the encoder until one
  // is ready. One is kept ready while the screen moves (made once a run of repeats starts), two while
  // the repeats are made here: one for a key frame of the still picture, one for the next new picture.
  void make_spare_ahead() {
    if (!repeats_ || !fresh_encoders_ || spare_maker_.joinable()) return;
    if (spares_.size() >= (skipping_ ? 2u : 1u)) return;
    spare_made_ = false;
    spare_maker_ = std::thread([this] {
      made_spare_ = make_video_encoder();
      spare_made_ = true;
    });
  }

  // Takes in the encoder the thread made, once it is done (with `wait`, waiting for it); whether one
  // is ready. An encoder that could not be made or whose header is not the stream's (its pictures
  // could not follow the ones before) ends the repeats made here: they are encoded from then on.
  bool collect_spare(bool wait = false) {
    if (spare_maker_.joinable() && (wait || spare_made_)) {
      spare_maker_.join();
      std::string failure;
      if (made_spare_) {
        const auto header = header_of(*made_spare_);
        if (std::equal(header.begin(), header.end(), header_.begin(), header_.end())) {
          spares_.push_back(*made_spare_);
        } else {
          avcodec_free_context(&*made_spare_);
          failure = "a fresh encoder writes another header";
        }
      } else {
        failure = made_spare_.error();
      }
      made_spare_ = nullptr;
      if (!failure.empty()) {
        spdlog::warn("[AssetWriter] Repeats are encoded from now on: {}", failure);
        // The run under way still needs the repeats' own parameter set: only new runs are refused.
        fresh_encoders_ = false;
      }
    }
    return !spares_.empty();
  }

  void release_spares() {
    if (spare_maker_.joinable()) spare_maker_.join();
    if (made_spare_ && *made_spare_) avcodec_free_context(&*made_spare_);
    made_spare_ = nullptr;
    for (AVCodecContext*& e : spares_) avcodec_free_context(&e);
    spares_.clear();
  }

  // Everything the encoder holds reaches the stream; the repeats after it are made here.
  void drain_to_skips(bool run_starts) {
    avcodec_send_frame(enc_, nullptr);
    drain_encoder();
    avcodec_free_context(&enc_);
    skipping_ = true;
    if (run_starts) skips_in_run_ = 0;
    make_spare_ahead();
  }

  // A fresh encoder takes over after repeats made without one (one is always ready then; should it
  // not be, the writer waits for the one being made). A new picture ends the run, whose length sets
  // how long the next one waits for the encoder to be let go (a run a catch-up started says nothing
  // about the screen and leaves that wait as it was).
  bool resume_encoder(bool repeat) {
    if (spares_.empty()) {
      make_spare_ahead();
      if (!collect_spare(true)) {
        set_failed("No H.264 encoder to follow the repeated pictures");
        return false;
      }
    }
    enc_ = spares_.front();
    spares_.pop_front();
    skipping_ = false;
    if (!repeat && catch_up_run_) {
      skips_in_run_ = 0;
    } else if (!repeat) {
      if (skips_in_run_ < kShortSkipRun) skip_after_ = std::min(skip_after_ * 2, kMostEncodedRepeats);
      else if (skips_in_run_ >= kLongSkipRun) skip_after_ = kEncodedRepeatsBeforeSkips;
      skips_in_run_ = 0;
    }
    return true;
  }

  // A repeat made without the encoder, right after the picture it copies.
  void write_repeat(std::int64_t ticks) {
    const std::vector<std::uint8_t> bytes = repeats_->next_repeat();
    if (av_new_packet(repeat_pkt_, static_cast<int>(bytes.size())) < 0) {
      set_failed("Cannot allocate a video packet");
      return;
    }
    std::memcpy(repeat_pkt_->data, bytes.data(), bytes.size());
    repeat_pkt_->pts = ticks;
    repeat_pkt_->dts = ticks;
    put_video_packet(repeat_pkt_);
  }

  // The encoder leaves packet durations at 0: each one lasts until the next frame, so the previous
  // packet is written once its successor's time is known. Takes the packet's contents.
  void put_video_packet(AVPacket* p) {
    if (have_pending_) {
      pending_->duration = p->pts - pending_->pts;
      if (pending_->duration <= 0) pending_->duration = 1;
      last_duration_ = pending_->duration;
      write_packet(pending_);
    }
    av_packet_unref(pending_);
    av_packet_move_ref(pending_, p);
    have_pending_ = true;
  }

  bool scale(const PixelBuffer& img) {
    if (!sws_ || sws_w_ != img.width || sws_h_ != img.height) {
      if (sws_) sws_freeContext(sws_);
      sws_ = sws_alloc_context();
      av_opt_set_int(sws_, "srcw", img.width, 0);
      av_opt_set_int(sws_, "srch", img.height, 0);
      av_opt_set_int(sws_, "src_format", AV_PIX_FMT_BGRA, 0);
      av_opt_set_int(sws_, "dstw", video_.width, 0);
      av_opt_set_int(sws_, "dsth", video_.height, 0);
      av_opt_set_int(sws_, "dst_format", AV_PIX_FMT_YUV420P, 0);
      av_opt_set_int(sws_, "sws_flags", SWS_BILINEAR, 0);
      if (sws_init_context(sws_, nullptr, nullptr) < 0) {
        sws_freeContext(sws_);
        sws_ = nullptr;
        set_failed("Cannot convert the picture for the H.264 encoder");
        return false;
      }
      sws_w_ = img.width;
      sws_h_ = img.height;
    }
    const std::uint8_t* src[4] = {img.pixels.data(), nullptr, nullptr, nullptr};
    int src_stride[4] = {img.stride, 0, 0, 0};
    sws_scale(sws_, src, src_stride, 0, img.height, frame_->data, frame_->linesize);
    return true;
  }

  std::int64_t interval_ticks() const {
    return static_cast<std::int64_t>(options_.preferred_segment_interval * kVideoTimescale);
  }

  // ---- audio ----
  static AVSampleFormat sample_format_of(const AudioFormat& f) {
    bool planar = f.non_interleaved;
    if (f.is_float && f.bits_per_channel == 32) return planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    if (f.is_float && f.bits_per_channel == 64) return planar ? AV_SAMPLE_FMT_DBLP : AV_SAMPLE_FMT_DBL;
    if (!f.is_float && f.bits_per_channel == 16) return planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
    if (!f.is_float && f.bits_per_channel == 32) return planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
    return AV_SAMPLE_FMT_NONE;
  }

  bool same_format(const AudioFormat& a, const AudioFormat& b) {
    return a.sample_rate == b.sample_rate && a.channels == b.channels && a.bits_per_channel == b.bits_per_channel &&
           a.is_float == b.is_float && a.non_interleaved == b.non_interleaved;
  }

  bool setup_resampler(const AudioFormat& in) {
    AVSampleFormat fmt_in = sample_format_of(in);
    if (fmt_in == AV_SAMPLE_FMT_NONE) return false;
    if (swr_) {
      flush_resampler();
      swr_free(&swr_);
    }
    AVChannelLayout in_layout{};
    av_channel_layout_default(&in_layout, static_cast<int>(in.channels));
    int err = swr_alloc_set_opts2(&swr_, &enc_->ch_layout, AV_SAMPLE_FMT_FLTP, enc_->sample_rate, &in_layout, fmt_in,
                                  static_cast<int>(in.sample_rate), 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    if (err < 0 || swr_init(swr_) < 0) {
      swr_free(&swr_);
      return false;
    }
    swr_format_ = in;
    return true;
  }

  // Output samples taken in so far, those still inside the resampler included.
  std::int64_t audio_position() const {
    return audio_pushed_ + (swr_ ? swr_get_delay(swr_, enc_->sample_rate) : 0);
  }

  // Takes converted samples into the encoder's queue. The first `priming_left_` samples of the track are
  // left out: the encoder puts as many priming samples in front, so the decoded track keeps its time
  // for readers that do not apply edit lists to fragments.
  void fifo_take(float* const* planes, int n) {
    audio_pushed_ += n;
    int skip = static_cast<int>(std::min<std::int64_t>(priming_left_, n));
    priming_left_ -= skip;
    if (n - skip <= 0) return;
    std::vector<void*> shifted;
    for (int c = 0; c < audio_.channels; ++c) shifted.push_back(planes[c] + skip);
    av_audio_fifo_write(fifo_, shifted.data(), n - skip);
  }

  void push_silence(std::int64_t samples) {
    std::vector<float> zeros(static_cast<std::size_t>(std::min<std::int64_t>(samples, 1 << 16)), 0.0f);
    std::vector<float*> planes(static_cast<std::size_t>(audio_.channels), zeros.data());
    while (samples > 0) {
      int n = static_cast<int>(std::min<std::int64_t>(samples, static_cast<std::int64_t>(zeros.size())));
      fifo_take(planes.data(), n);
      samples -= n;
    }
  }

  void convert_into_fifo(const std::uint8_t** in, int in_frames) {
    int out_cap = swr_get_out_samples(swr_, in_frames);
    if (out_cap <= 0) out_cap = in_frames + 64;
    std::vector<std::vector<float>> out(static_cast<std::size_t>(audio_.channels),
                                        std::vector<float>(static_cast<std::size_t>(out_cap)));
    std::vector<std::uint8_t*> out_ptrs;
    for (auto& p : out) out_ptrs.push_back(reinterpret_cast<std::uint8_t*>(p.data()));
    int n = swr_convert(swr_, out_ptrs.data(), out_cap, in, in_frames);
    if (n > 0) {
      std::vector<float*> planes;
      for (auto& p : out) planes.push_back(p.data());
      fifo_take(planes.data(), n);
    }
  }

  void flush_resampler() {
    if (swr_) convert_into_fifo(nullptr, 0);
  }

  void encode_audio(const AudioSampleBuffer& s, MediaTime session) {
    MediaTime t = s.pts - (session.valid ? session : MediaTime::zero());
    if (!t.valid) return;
    if (!swr_ || !same_format(swr_format_, s.format)) {
      if (!setup_resampler(s.format)) {
        set_failed("Unsupported audio sample format");
        return;
      }
    }
    // Samples land at their own time: a hole in the input becomes silence, an overlap is laid down as
    // it comes (the tracks bridge long holes themselves).
    std::int64_t target = static_cast<std::int64_t>(std::llround(t.seconds() * enc_->sample_rate));
    std::int64_t hole = target - audio_position();
    if (audio_pushed_ == 0 && hole < 0) {
      // Starts before the session: drop the leading part.
      std::int64_t skip_in = static_cast<std::int64_t>(std::llround(-t.seconds() * s.format.sample_rate));
      if (skip_in >= s.frames) return;
      encode_audio_frames(s, skip_in);
      return;
    }
    if (hole > enc_->sample_rate / 1000) push_silence(hole);
    encode_audio_frames(s, 0);
  }

  void encode_audio_frames(const AudioSampleBuffer& s, std::int64_t skip) {
    const auto& bufs = *s.buffers;
    std::uint32_t bytes_per_sample = s.format.bits_per_channel / 8;
    std::vector<const std::uint8_t*> in;
    if (s.format.non_interleaved) {
      for (const auto& b : bufs) in.push_back(b.data() + skip * bytes_per_sample);
      if (in.size() < s.format.channels) return;
    } else {
      in.push_back(bufs[0].data() + skip * bytes_per_sample * s.format.channels);
    }
    // Never read past the buffers' ends whatever the stated frame count.
    std::int64_t frames = s.frames - skip;
    for (const auto& b : bufs) {
      std::int64_t avail = static_cast<std::int64_t>(b.size()) /
                               (s.format.non_interleaved ? bytes_per_sample : bytes_per_sample * s.format.channels) -
                           skip;
      frames = std::min(frames, avail);
    }
    if (frames <= 0) return;
    convert_into_fifo(in.data(), static_cast<int>(frames));
    send_audio_frames(false);
  }

  void send_audio_frames(bool final) {
    const int fs = enc_->frame_size > 0 ? enc_->frame_size : 1024;
    while (av_audio_fifo_size(fifo_) >= fs || (final && av_audio_fifo_size(fifo_) > 0)) {
      int n = std::min(fs, av_audio_fifo_size(fifo_));
      AVFrame* f = av_frame_alloc();
      f->nb_samples = n;
      f->format = AV_SAMPLE_FMT_FLTP;
      f->sample_rate = enc_->sample_rate;
      av_channel_layout_copy(&f->ch_layout, &enc_->ch_layout);
      if (av_frame_get_buffer(f, 0) < 0) {
        av_frame_free(&f);
        set_failed("Cannot allocate an audio frame");
        return;
      }
      av_audio_fifo_read(fifo_, reinterpret_cast<void**>(f->data), n);
      f->pts = audio_frame_pts_;
      audio_frame_pts_ += n;
      int err = avcodec_send_frame(enc_, f);
      av_frame_free(&f);
      if (err < 0) {
        set_failed(fmt::format("AAC encoding failed: {}", av_error_text(err)));
        return;
      }
      drain_encoder();
    }
  }

  // ---- packets and fragments ----
  void drain_encoder() {
    for (;;) {
      int err = avcodec_receive_packet(enc_, pkt_);
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
      if (err < 0) {
        set_failed(fmt::format("Encoding failed: {}", av_error_text(err)));
        return;
      }
      if (kind_ == Kind::Video) {
        if (repeats_) repeats_->note_encoded({pkt_->data, static_cast<std::size_t>(pkt_->size)});
        put_video_packet(pkt_);
      } else {
        // Priming samples come first: move every packet by the delay so the track starts at 0.
        pkt_->pts += priming_;
        pkt_->dts += priming_;
        write_packet(pkt_);
        av_packet_unref(pkt_);
      }
    }
  }

  void write_packet(AVPacket* p) {
    av_packet_rescale_ts(p, codec_time_base_, stream_->time_base);
    p->stream_index = stream_->index;
    const bool key = (p->flags & AV_PKT_FLAG_KEY) != 0;
    if (frag_packets_ > 0 && key && p->pts >= std::max<std::int64_t>(frag_first_pts_, 0) + interval_) {
      flush_fragment();
    } else if (part_interval_ > 0 && part_packets_ > 0 && p->pts >= part_first_pts_ + part_interval_) {
      flush_part();
    }
    if (frag_packets_ == 0) {
      frag_first_pts_ = p->pts;
      frag_min_pts_ = p->pts;
      frag_end_ = p->pts + p->duration;
    }
    if (part_packets_ == 0) {
      part_first_pts_ = p->pts;
      part_min_pts_ = p->pts;
      part_end_ = p->pts + p->duration;
    }
    ++part_packets_;
    part_min_pts_ = std::min(part_min_pts_, p->pts);
    part_end_ = std::max(part_end_, p->pts + p->duration);
    frag_min_pts_ = std::min(frag_min_pts_, p->pts);
    frag_end_ = std::max(frag_end_, p->pts + p->duration);
    int err = av_write_frame(mux_, p);
    if (err < 0) {
      set_failed(fmt::format("Cannot write a sample: {}", av_error_text(err)));
      return;
    }
    ++frag_packets_;
  }

  void hand_over_init() {
    if (init_bytes_.empty()) return;
    std::vector<std::uint8_t> bytes;
    bytes.swap(init_bytes_);
    delegate_.did_output_segment(bytes, SegmentType::Initialization, nullptr);
  }

  // Ends the fragment being written and hands the new bytes of the segment over as one fragment.
  void flush_part() {
    const std::size_t before = media_bytes_.size();
    av_write_frame(mux_, nullptr);
    avio_flush(io_);
    if (media_bytes_.size() == before) {
      // With the moov held back, the first flush writes only the header; the next one the fragment.
      av_write_frame(mux_, nullptr);
      avio_flush(io_);
    }
    hand_over_init();
    hand_over_part();
    part_packets_ = 0;
  }

  void hand_over_part() {
    if (part_interval_ <= 0 || media_bytes_.size() <= part_handed_) return;
    delegate_.did_output_fragment(
        std::span<const std::uint8_t>(media_bytes_.data() + part_handed_, media_bytes_.size() - part_handed_),
        report_of(part_min_pts_, part_end_, part_packets_));
    part_handed_ = media_bytes_.size();
  }

  // The timing of samples from `first` to `end` (stream ticks) on the writer's timeline.
  TrackReport report_of(std::int64_t first, std::int64_t end, std::int64_t count) const {
    const AVRational tb = stream_->time_base;
    const std::int64_t start = std::max<std::int64_t>(first, 0);
    const std::int64_t length = std::max<std::int64_t>(end - start, 0);
    if (tb.num == 1) return TrackReport{MediaTime::make(start, tb.den), MediaTime::make(length, tb.den), count};
    return TrackReport{MediaTime::from_seconds(start * av_q2d(tb), 1'000'000),
                       MediaTime::from_seconds(length * av_q2d(tb), 1'000'000), count};
  }

  void flush_fragment() {
    if (frag_packets_ == 0) return;
    if (part_packets_ > 0 || part_handed_ == 0) {
      av_write_frame(mux_, nullptr);
      avio_flush(io_);
    }
    if (media_bytes_.size() == part_handed_ && part_handed_ == 0) {
      // With the moov held back, the first flush writes only the header; the next one the fragment.
      av_write_frame(mux_, nullptr);
      avio_flush(io_);
    }
    hand_over_init();
    hand_over_part();
    part_handed_ = 0;
    part_packets_ = 0;
    if (!media_bytes_.empty()) {
      std::vector<std::uint8_t> bytes;
      bytes.swap(media_bytes_);
      SegmentReport report;
      report.track_reports.push_back(report_of(frag_min_pts_, frag_end_, frag_packets_));
      delegate_.did_output_segment(bytes, SegmentType::Separable, &report);
    }
    frag_packets_ = 0;
  }

  void finish() {
    converted_.reset();  // the picture goes back to its pool
    if (!failed()) {
      if (kind_ == Kind::Video) {
        if (enc_) {
          avcodec_send_frame(enc_, nullptr);
          drain_encoder();
        }
        if (have_pending_) {
          const double fps = video_.expected_frame_rate > 0 ? video_.expected_frame_rate : 30.0;
          pending_->duration = last_duration_ > 0 ? last_duration_ : static_cast<std::int64_t>(kVideoTimescale / fps);
          write_packet(pending_);
          av_packet_unref(pending_);
          have_pending_ = false;
        }
      } else {
        flush_resampler();
        send_audio_frames(true);
        avcodec_send_frame(enc_, nullptr);
        drain_encoder();
      }
    }
    if (!failed()) {
      flush_fragment();
      av_write_trailer(mux_);
      avio_flush(io_);
      hand_over_init();
      media_bytes_.clear();  // the trailer is skipped; nothing after the last fragment belongs to the track
    }
    std::lock_guard lock(mutex_);
    if (status_ == WriterStatus::Writing) status_ = WriterStatus::Completed;
    ready_cv_.notify_all();
  }

  SegmentDelegate& delegate_;
  const WriterOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  mutable std::condition_variable ready_cv_;
  std::deque<Item> queue_;
  WriterStatus status_ = WriterStatus::Unknown;
  std::string error_;
  bool input_finished_ = false;
  bool finishing_ = false;
  bool cancelled_ = false;
  MediaTime session_start_ = MediaTime::zero();
  Kind kind_ = Kind::None;
  VideoInputSettings video_;
  AudioInputSettings audio_;
  std::thread worker_;

  // Encoder and muxer: touched by start_writing before the thread starts, then only by the thread.
  AVCodecContext* enc_ = nullptr;
  AVFormatContext* mux_ = nullptr;
  AVIOContext* io_ = nullptr;
  AVStream* stream_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVPacket* pending_ = nullptr;
  bool have_pending_ = false;
  std::int64_t last_duration_ = 0;
  AVRational codec_time_base_{1, kVideoTimescale};
  // The picture the frame holds converted: appended again, it is encoded without a new conversion.
  std::shared_ptr<const PixelBuffer> converted_;
  // Repeats made without the encoder (none when the stream's settings do not allow them): the
  // stream's header, the repeats of the picture the encoder encoded in a row, whether the encoder
  // was drained and repeats are made here (enc_ is null then), and the fresh encoder for after them.
  std::vector<std::uint8_t> header_;
  std::optional<H264Repeats> repeats_;
  // Cleared when a fresh encoder could not be made or could not follow: no run of repeats made here
  // starts from then on (the one under way ends at the next picture the encoder must make).
  bool fresh_encoders_ = true;
  int encoded_repeats_ = 0;
  int skip_after_ = kEncodedRepeatsBeforeSkips;  // encoded repeats before the encoder is let go
  int skips_in_run_ = 0;                          // repeats made here since the encoder was let go
  bool catch_up_run_ = false;                     // the encoder was let go for catch-up repeats
  std::deque<std::int64_t> recent_pictures_;      // times of the new pictures of the last second
  bool skipping_ = false;
  std::deque<AVCodecContext*> spares_;  // fresh encoders, ready
  // The fresh encoder being made: the thread, whether it is done, and what it made.
  std::thread spare_maker_;
  std::atomic<bool> spare_made_{false};
  Result<AVCodecContext*> made_spare_{nullptr};
  AVPacket* repeat_pkt_ = nullptr;
  SwsContext* sws_ = nullptr;
  int sws_w_ = 0, sws_h_ = 0;
  SwrContext* swr_ = nullptr;
  AudioFormat swr_format_;
  AVAudioFifo* fifo_ = nullptr;
  std::int64_t audio_pushed_ = 0;
  std::int64_t priming_ = 0;       // the encoder's priming samples (its delay)
  std::int64_t priming_left_ = 0;  // track samples still to leave out
  std::int64_t audio_frame_pts_ = 0;

  bool have_last_frame_ = false;
  std::int64_t last_frame_ticks_ = 0;
  std::int64_t segment_anchor_ticks_ = 0;
  std::int64_t last_key_ticks_ = 0;

  std::vector<std::uint8_t> init_bytes_;
  std::vector<std::uint8_t> media_bytes_;
  std::int64_t interval_ = 1;
  int frag_packets_ = 0;
  std::int64_t frag_first_pts_ = 0;
  std::int64_t frag_min_pts_ = 0;
  std::int64_t frag_end_ = 0;
  // The fragments within a segment.
  std::int64_t part_interval_ = 0;  // 0: one fragment a segment
  int part_packets_ = 0;            // packets since the last fragment
  std::int64_t part_first_pts_ = 0;
  std::int64_t part_min_pts_ = 0;
  std::int64_t part_end_ = 0;
  std::size_t part_handed_ = 0;     // bytes of the segment handed over as fragments
};

}  // namespace

std::unique_ptr<AssetWriter> AssetWriter::create(SegmentDelegate& delegate, WriterOptions options) {
  if (options.preferred_segment_interval <= 0) return nullptr;
  // The libraries' own chatter (encoder statistics) stays out of our logs; errors still show.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
  return std::make_unique<FfmpegWriter>(delegate, options);
}

}  // namespace quorvan::platform::media
