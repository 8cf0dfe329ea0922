#pragma once
// The exporter's video files: a decoder that reads a recorded track forward from a seek point into
// RGBA pictures, and the MP4 writer of the export (H.264 High, CABAC, average bit rate, a key frame
// every 2 × fps frames, moov at the front, one frame = one tick of a 1/fps clock).
//
// Pictures are RGBA8 (bytes R, G, B, A) everywhere between the two; the decoder converts from the
// track's YUV with the matrix and range the track is tagged with (untagged: BT.601 limited), the
// writer converts to 4:2:0 once, with BT.709 for HD outputs (height 720 and above) and BT.601 below,
// and tags the stream with what it used.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quorvan::native_media::export_ {

struct RgbaImage {
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
  std::vector<std::uint8_t> pixels;

  // Sizes the picture; keeps the memory when it is already large enough (no allocation per frame).
  void resize(int w, int h);
  std::uint8_t* row(int y) { return pixels.data() + static_cast<std::size_t>(y) * stride; }
  const std::uint8_t* row(int y) const { return pixels.data() + static_cast<std::size_t>(y) * stride; }
};

// A decoded picture kept small, as the decoder gave it: its 4:2:0 planes (rows packed) with the
// matrix and range it is tagged with, or, for a track of another layout, the RGBA picture itself.
// VideoDecoder::to_rgba makes of it the very bytes next(RgbaImage&) gives for the same frame.
struct YuvPicture {
  int width = 0;
  int height = 0;
  bool full_range = false;
  bool bt709 = false;
  bool is_rgba = false;  // another layout: `rgba` holds the picture
  std::vector<std::uint8_t> y, u, v;
  RgbaImage rgba;
};

struct VideoInfo {
  int width = 0;
  int height = 0;
  double fps = 0;       // nominal frame rate; 0 when the file does not say
  double duration = 0;  // seconds
};

class VideoDecoder {
 public:
  // Errors: "Failed to load video: {}" (the library's text), "No video track found".
  // `max_threads` bounds the codec's worker threads (0: one per usable core, at most 8): a small
  // track read alongside the recording needs few, and every frame thread holds pictures of its own.
  static Result<std::unique_ptr<VideoDecoder>> open(const std::string& path, int max_threads = 0);
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  const VideoInfo& info() const { return info_; }

  // Positions the reader so that the next frames are those shown from `start` (seconds) on, and
  // ends the range at `end` (exclusive; infinity for the end of the file). Frames whose time lies
  // before `start` are decoded and dropped. A range that starts a little after the frames already
  // read is reached by decoding forward, without a seek. Errors: "Failed to seek: {}".
  Result<void> set_range(double start, double end);

  // The next frame of the range into `out` with its presentation time in seconds; false at the end
  // of the range or of the file. A packet that cannot be read (a file cut short) or decoded is an
  // error: "Failed to read video: {}", "Failed to decode video: {}".
  Result<bool> next(RgbaImage& out, double& pts);
  // The same, kept as the decoder gave it (a third of the memory of RGBA for 4:2:0).
  Result<bool> next(YuvPicture& out, double& pts);
  // The RGBA picture of a kept one.
  static void to_rgba(const YuvPicture& in, RgbaImage& out);
  // Milliseconds spent converting decoded pictures to RGBA so far.
  double convert_ms() const;

 private:
  struct Impl;
  explicit VideoDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  VideoInfo info_;
};

struct EncoderSettings {
  int width = 0;   // made even (rounded down, at least 2) for 4:2:0
  int height = 0;
  int fps = 60;
  std::int64_t bitrate = 10'000'000;
  std::string preset = "superfast";
};

// The preset that keeps a 1080p60 export faster than real time on four cores.
inline constexpr const char* kDefaultPreset = "superfast";

// An even size for 4:2:0: the lowest bit dropped, at least 2.
int even_dimension(std::uint32_t v);

class Mp4Encoder {
 public:
  // Writes to `path` (an existing file is truncated). Errors: "Failed to create writer: {}",
  // "Failed to start writing: {}".
  static Result<std::unique_ptr<Mp4Encoder>> create(const std::string& path, const EncoderSettings& settings);
  ~Mp4Encoder();
  Mp4Encoder(const Mp4Encoder&) = delete;
  Mp4Encoder& operator=(const Mp4Encoder&) = delete;

  int width() const;
  int height() const;

  // Pictures in 4:2:0 the writer holds: one thread may convert into one slot while another encodes
  // from a different one.
  static constexpr int kSlots = 3;
  // Converts `image` (the writer's own size) to 4:2:0 into `slot`; append_converted encodes it.
  Result<void> convert(const RgbaImage& image, int slot = 0);
  // Encodes the picture in `slot` as output frame number `frame` (time frame / fps).
  Result<void> append_converted(std::int64_t frame, int slot = 0);
  // Flushes the encoder and writes the trailer (and moves the index to the front).
  Result<void> finish();

 private:
  struct Impl;
  explicit Mp4Encoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvan::native_media::export_
