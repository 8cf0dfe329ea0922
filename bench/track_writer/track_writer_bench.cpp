// track_writer_bench: our segmented asset writer against the ffmpeg program in the same run.
//
// Both encode the same raw 1080p BGRA frames (a moving pattern, 60 per second of track time) with
// libx264 at the screen track's settings (the writer's default preset, High profile, 30 Mbit/s, a key
// frame every 60 frames, no B-frames) into fragmented MPEG-4 segments of one second: ours through the writer and
// its segment delegate (files written as the tracks write them), ffmpeg through its HLS muxer in fMP4
// mode reading the frames from a file in memory-backed /dev/shm. Prints both speeds in frames per
// second, their ratio, and whether ours sustains 60 frames a second with headroom.
//
//   track_writer_bench [frames=600] [preset=the writer's default]
#include <sys/resource.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/media/asset_writer.hpp"
#include "platform/media/segment_files.hpp"
#include "platform/system/serial_queue.hpp"

extern char** environ;

namespace media = quorvan::platform::media;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFps = 60;
constexpr std::int64_t kBitRate = 30'000'000;

std::shared_ptr<media::PixelBuffer> frame(int n) {
  auto p = media::PixelBuffer::make(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y) {
    auto* row = p->row(y);
    for (int x = 0; x < kWidth; ++x) {
      row[4 * x + 0] = static_cast<std::uint8_t>(x + 3 * n);
      row[4 * x + 1] = static_cast<std::uint8_t>(y - 2 * n);
      row[4 * x + 2] = static_cast<std::uint8_t>((x / 16 + y / 16 + n) * 9);
      row[4 * x + 3] = 255;
    }
  }
  return p;
}

class DirectoryDelegate final : public media::SegmentDelegate {
 public:
  explicit DirectoryDelegate(fs::path dir) : dir_(std::move(dir)) {}
  void did_output_segment(std::span<const std::uint8_t> data, media::SegmentType type,
                          const media::SegmentReport*) override {
    auto name = media::next_segment_name(type, counter_);
    if (!media::write_file_atomically(dir_, name, data)) std::fprintf(stderr, "cannot write %s\n", name.c_str());
    if (type == media::SegmentType::Separable) ++segments;
  }
  int segments = 0;

 private:
  fs::path dir_;
  std::int32_t counter_ = 0;
};

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 600;
  const std::string preset = argc > 2 ? argv[2] : media::VideoInputSettings{}.preset;
  const fs::path work = fs::path(fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path()) /
                        ("quorvan-track-writer-bench-" + std::to_string(getpid()));
  fs::create_directories(work / "ours");
  fs::create_directories(work / "ffmpeg");

  // A few seconds' worth of distinct pictures, cycled.
  std::vector<std::shared_ptr<media::PixelBuffer>> pictures;
  for (int i = 0; i < 120; ++i) pictures.push_back(frame(i));
  {
    std::ofstream raw(work / "frames.bgra", std::ios::binary);
    for (int i = 0; i < frames; ++i) {
      const auto& p = pictures[static_cast<std::size_t>(i) % pictures.size()];
      raw.write(reinterpret_cast<const char*>(p->pixels.data()), static_cast<std::streamsize>(p->pixels.size()));
    }
  }

  // Ours.
  DirectoryDelegate delegate(work / "ours");
  auto writer = media::AssetWriter::create(delegate, {.preferred_segment_interval = 1.0});
  writer->add_video_input({.width = kWidth,
                           .height = kHeight,
                           .average_bit_rate = kBitRate,
                           .expected_frame_rate = kFps,
                           .max_key_frame_interval = kFps,
                           .preset = preset,
                           .profile = "high"});
  rusage self0{}, self1{}, kids0{}, kids1{};
  getrusage(RUSAGE_SELF, &self0);
  const auto t0 = Clock::now();
  writer->start_writing();
  writer->start_session(media::MediaTime::zero());
  for (int i = 0; i < frames; ++i) {
    writer->wait_until_ready(std::chrono::seconds(30));
    writer->append_pixel_buffer(pictures[static_cast<std::size_t>(i) % pictures.size()], media::MediaTime::make(i, kFps));
  }
  writer->mark_as_finished();
  auto done = quorvan::platform::system::Semaphore::make();
  writer->finish_writing([done] { done->signal(); });
  done->wait();
  const double ours = std::chrono::duration<double>(Clock::now() - t0).count();
  getrusage(RUSAGE_SELF, &self1);
  getrusage(RUSAGE_CHILDREN, &kids0);

  // ffmpeg with the same encoder settings into fMP4 HLS segments of one second.
  const auto t1 = Clock::now();
  int rc = run({"ffmpeg", "-nostdin", "-y", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", "1920x1080", "-r", "60", "-i",
                (work / "frames.bgra").string(), "-c:v", "libx264", "-preset", preset, "-profile:v", "high", "-b:v",
                std::to_string(kBitRate), "-g", "60", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "hls", "-hls_time", "1",
                "-hls_playlist_type", "vod", "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
                "-hls_segment_filename", (work / "ffmpeg" / "seg_%d.m4s").string(),
                (work / "ffmpeg" / "playlist.m3u8").string()});
  const double theirs = std::chrono::duration<double>(Clock::now() - t1).count();
  getrusage(RUSAGE_CHILDREN, &kids1);
  auto cpu = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  const double our_cpu = cpu(self1) - cpu(self0), their_cpu = cpu(kids1) - cpu(kids0);

  const double our_fps = frames / ours, their_fps = frames / theirs;
  std::printf("track_writer_bench: %d frames 1920x1080 BGRA, libx264 preset %s, 30 Mbit/s, key every 60\n", frames,
              preset.c_str());
  std::printf("quorvan writer: %.1f fps (%.2f s, %d segments)\n", our_fps, ours, delegate.segments);
  if (rc == 0) {
    std::printf("ffmpeg hls fmp4: %.1f fps (%.2f s)\n", their_fps, theirs);
    std::printf("ratio quorvan/ffmpeg: %.3f (frames a second), CPU %.2f s against %.2f s: %.3fx, wall %.3fx\n",
                our_fps / their_fps, our_cpu, their_cpu, their_cpu > 0 ? our_cpu / their_cpu : 0.0,
                theirs > 0 ? ours / theirs : 0.0);
    std::printf("peak memory: this process %.0f MiB (the pictures included), ffmpeg %.0f MiB\n",
                static_cast<double>(self1.ru_maxrss) / 1024.0, static_cast<double>(kids1.ru_maxrss) / 1024.0);
  } else {
    std::printf("ffmpeg hls fmp4: failed (exit %d)\n", rc);
  }
  std::printf("result: %s (60 fps needed, headroom %.2fx)\n", our_fps >= 60 ? "sustains 60 fps" : "BELOW 60 fps",
              our_fps / 60.0);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
