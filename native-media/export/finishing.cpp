#include "native-media/export/finishing.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "native-media/export/timeline.hpp"
#include "platform/system/log.hpp"

namespace quorvan::native_media::export_ {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return platform::system::module_logger("quorvan::native_media::export"); }

std::string file_arg(const std::string& path) { return "file:" + path; }

void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

std::uint64_t finishing_limit_secs(double duration) {
  const double seconds = duration > 0 ? std::min(duration, kMaxOutputSeconds) : 0;  // none for NaN
  return static_cast<std::uint64_t>(std::ceil(kFinishingBaseSecs + kFinishingSecsPerSecond * seconds));
}

double clip_volume(double volume) {
  if (std::isnan(volume)) return 1;
  return std::clamp(volume, 0.0, kLoudestClip);
}

std::string vex_atempo_chain(double x) {
  if (!(x > 0)) return "";
  std::vector<std::string> parts;
  while (x > 2.001) {
    parts.emplace_back("atempo=2.0");
    x *= 0.5;
  }
  while (x < 0.499) {
    parts.emplace_back("atempo=0.5");
    x *= 2;
  }
  // The steps leave x in 0.499..2.001; atempo takes no factor below 0.5.
  x = std::max(x, kLeastTempo);
  if (std::fabs(x - 1) > 0.001) parts.push_back(fmt::format("atempo={:.6f}", x));
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  return out;
}

std::string escape_filter_graph_path(std::string_view path) {
  // The option parser: inside '...' every character is itself; a ' closes the quote, so it is
  // written as '\'' (close, escaped quote, reopen).
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  quoted += '\'';
  // The graph parser reads the filter's arguments first and takes \ and ' itself; [ ] , ; end them.
  std::string out;
  for (char c : quoted) {
    if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';') out += '\\';
    out += c;
  }
  return out;
}

std::string build_audio_filter_graph(double a, bool enhance, const std::optional<std::string>& noise_model_path,
                                     std::span<const VexSegment> segments) {
  std::string g;
  if (a > 0.001) {
    auto ms = static_cast<long long>(a * 1000 + 0.5);
    g += fmt::format("[1:a]adelay={}|{}[a_in];", ms, ms);
  } else if (a < -0.001) {
    g += fmt::format("[1:a]atrim=start={:.6f},asetpts=PTS-STARTPTS[a_in];", -a);
  } else {
    g += "[1:a]anull[a_in];";
  }
  std::string source = "a_in";
  if (enhance) {
    if (noise_model_path && !noise_model_path->empty()) {
      g += fmt::format(
          "[a_in]asplit=2[ae_dry][ae_wet];[ae_wet]highpass=f=80,arnndn=model={}[ae_wet2];"
          "[ae_dry][ae_wet2]amix=inputs=2:weights=0.15 0.85:normalize=0[ae_mix];"
          "[ae_mix]loudnorm=I=-16:TP=-1.5:LRA=11[a_enh];",
          escape_filter_graph_path(*noise_model_path));
      log()->info("[VideoExporter] Audio enhancement enabled (RNNoise dry/wet + loudnorm)");
    } else {
      g += "[a_in]highpass=f=80,afftdn=nr=12:nf=-25:tn=1,loudnorm=I=-16:TP=-1.5:LRA=11[a_enh];";
      log()->info("[VideoExporter] Audio enhancement enabled (afftdn + loudnorm)");
    }
    source = "a_enh";
  }

  struct Piece {
    std::size_t index;
    double s, e, k;
  };
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    double s = std::max(segments[i].start, 0.0);
    double e = std::max(segments[i].end, s);
    if (e - s < 0.0005) continue;
    double k = segments[i].timeScale > 0 ? segments[i].timeScale : 1;
    pieces.push_back({i, s, e, k});
  }
  if (pieces.size() >= 2) {
    g += fmt::format("[{}]asplit={}", source, pieces.size());
    for (std::size_t j = 0; j < pieces.size(); ++j) g += fmt::format("[a_src_{}]", j);
    g += ';';
  }
  for (std::size_t j = 0; j < pieces.size(); ++j) {
    const Piece& p = pieces[j];
    const VexSegment& seg = segments[p.index];
    std::string input = pieces.size() >= 2 ? fmt::format("a_src_{}", j) : source;
    g += fmt::format("[{}]atrim=start={:.6f}:end={:.6f},asetpts=PTS-STARTPTS", input, p.s, p.e);
    std::string tempo = vex_atempo_chain(1.0 / p.k);
    if (!tempo.empty()) g += "," + tempo;
    double d = (p.e - p.s) * p.k;
    double fade_in = seg.fadeInSec > 0 ? std::min(d * 0.5, seg.fadeInSec) : 0;
    double fade_out = seg.fadeOutSec > 0 ? std::min(d * 0.5, seg.fadeOutSec) : 0;
    double volume = clip_volume(seg.volume);
    if (std::fabs(volume - 1) > 0.001) g += fmt::format(",volume={:.4f}", volume);
    if (fade_in > 0.005) g += fmt::format(",afade=t=in:st=0:d={:.4f}", fade_in);
    if (fade_out > 0.005) g += fmt::format(",afade=t=out:st={:.4f}:d={:.4f}", std::max(d - fade_out, 0.0), fade_out);
    g += fmt::format("[a_seg_{}];", p.index);
  }
  if (!pieces.empty()) {
    for (const Piece& p : pieces) g += fmt::format("[a_seg_{}]", p.index);
    g += fmt::format("concat=n={}:v=0:a=1[aout]", pieces.size());
  } else {
    g += fmt::format("[{}]anull[aout]", source);
  }
  return g;
}

namespace {

// The pieces this process holds locked, by descriptor.
std::mutex g_pieces_lock;
std::vector<int> g_held_pieces;

bool is_piece_tag_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ".<output name>.<tag><suffix>": a suffix of ours, a tag of 8 lower-case letters and digits with
// at least one of each, an output name with an extension. A user's hidden file that merely ends the
// same way (".cat.birthday.gif") is no piece.
bool is_hidden_piece_name(std::string_view name) {
  if (name.empty() || name.front() != '.') return false;
  for (std::string_view suffix : kHiddenPieceSuffixes) {
    if (name.size() < 1 + 3 + 1 + 8 + suffix.size() || !name.ends_with(suffix)) continue;
    std::string_view stem = name.substr(0, name.size() - suffix.size());
    std::string_view tag = stem.substr(stem.size() - 8);
    if (stem[stem.size() - 9] != '.') continue;
    std::string_view output = stem.substr(1, stem.size() - 10);
    const std::size_t dot = output.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == output.size()) continue;
    const bool digits = std::any_of(tag.begin(), tag.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool letters = std::any_of(tag.begin(), tag.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (digits && letters && std::all_of(tag.begin(), tag.end(), is_piece_tag_char)) return true;
  }
  return false;
}

// The last line of ffmpeg's error output that says what went wrong (its closing "Conversion failed!"
// says only that something did).
std::string last_line(std::string_view text) {
  std::string_view found;
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t nl = text.rfind('\n', end - 1);
    std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(begin, end - begin);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty() && line != "Conversion failed!") {
      found = line;
      break;
    }
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  return std::string(found);
}

}  // namespace

Result<std::string> create_unique_sibling(const std::string& output_path, std::string_view suffix) {
  fs::path out(output_path);
  fs::path dir = out.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = out.filename().string();
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  int last_error = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A letter first and a digit last: every tag has both, which is how pieces are told apart.
    std::string tag(1, kDigits[rng() % 26]);
    for (int i = 1; i < 7; ++i) tag += kDigits[rng() % (sizeof kDigits - 1)];
    tag += kDigits[26 + rng() % 10];
    fs::path candidate = dir / fmt::format(".{}.{}{}", name, tag, suffix);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      ::flock(fd, LOCK_EX);
      std::lock_guard lock(g_pieces_lock);
      g_held_pieces.push_back(fd);
      return candidate.string();
    }
    last_error = errno;
    if (last_error != EEXIST) break;
  }
  return fail(fmt::format("Failed to create a temporary file beside {}: {}", output_path, std::strerror(last_error)));
}

void release_hidden_pieces() {
  std::lock_guard lock(g_pieces_lock);
  for (int fd : g_held_pieces) ::close(fd);
  g_held_pieces.clear();
}

int remove_stale_pieces(const std::string& output_path) {
  fs::path dir = fs::path(output_path).parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  int removed = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!is_hidden_piece_name(name)) continue;
    // Never blocks on a special file that happens to carry such a name.
    int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {}, named {};
    const bool regular = ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode);
    if (regular && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev && ::unlinkat(dfd, name.c_str(), 0) == 0) {
      log()->info("[VideoExporter] Removed {} left by an export that did not finish", name);
      ++removed;
    }
    ::close(fd);
  }
  ::close(dfd);
  return removed;
}

Result<void> merge_audio(const ChildRunner& run_ffmpeg, const AudioMergeInputs& in, const std::string& output_path) {
  if (!run_ffmpeg) return fail("Failed to merge audio: ffmpeg unavailable");
  auto merged = create_unique_sibling(output_path, ".audio.mp4");
  if (!merged) return fail(fmt::format("Failed to merge audio: {}", merged.error()));
  std::string graph = build_audio_filter_graph(in.audio_offset, in.enhance, in.noise_model_path, in.segments);
  // Errors only: the last line of what ffmpeg says is then the reason it gives.
  std::vector<std::string> args{"-nostdin", "-hide_banner", "-v", "error", "-y", "-i", file_arg(in.video_path),
                                "-i",       file_arg(in.audio_path),   "-filter_complex", graph,
                                "-map",     "0:v:0",                   "-map",     "[aout]", "-c:v",
                                "copy",     "-c:a",                    "aac",      "-b:a",   "192k",
                                "-t",       fmt::format("{:.6f}", in.duration),
                                "-movflags", "+faststart", "-f", "mp4", file_arg(*merged)};
  ChildRun run = run_ffmpeg(args, finishing_limit_secs(in.duration));
  if (!run.started || !run.success) {
    log()->error("[VideoExporter] Audio merge failed{}: {}", run.started ? "" : " (ffmpeg unavailable)",
                 run.diagnostics);
    remove_quietly(*merged);
    std::string why = run.started ? last_line(run.diagnostics) : "ffmpeg unavailable";
    if (why.empty()) why = "ffmpeg failed";
    return fail(fmt::format("Failed to merge audio: {}", why));
  }
  std::error_code ec;
  fs::rename(*merged, output_path, ec);
  if (ec) {
    remove_quietly(*merged);
    return fail(fmt::format("Failed to merge audio: cannot move the merged video to {}: {}", output_path,
                            ec.message()));
  }
  log()->info("[VideoExporter] Audio merge complete");
  return ok();
}

int gif_frame_rate(int fps) { return fps >= 1 && fps <= 23 ? fps : 24; }

GifSize gif_frame_size(int width, int height) {
  if (width <= 0 || height <= 0) return {width, height};
  const int w = std::min(1024, width);
  // As the scale filter's "-2": the height for the width, rounded to the nearest even number.
  const auto h = static_cast<int>(std::llround(static_cast<double>(w) * height / (2.0 * width)) * 2);
  return {w, std::max(h, 2)};
}

bool convert_to_gif(const ChildRunner& run_ffmpeg, const std::string& render_path, const std::string& output_path,
                    int fps, double duration, int width, int height) {
  if (!run_ffmpeg) return false;
  auto palette = create_unique_sibling(output_path, ".palette.png");
  if (!palette) {
    log()->error("[VideoExporter] {}", palette.error());
    return false;
  }
  auto gif = create_unique_sibling(output_path, ".gif");
  if (!gif) {
    log()->error("[VideoExporter] {}", gif.error());
    remove_quietly(*palette);
    return false;
  }
  // Two passes over the video, so that no pass holds more than a frame or two: the first builds the
  // palette from the frame differences, the second maps every frame onto it.
  const GifSize size = gif_frame_size(width, height);
  const std::string frames =
      fmt::format("fps={},scale={}:{}:flags=lanczos", gif_frame_rate(fps), size.width, size.height);
  const std::vector<std::string> palette_args{"-nostdin", "-hide_banner", "-y", "-i", file_arg(render_path), "-vf",
                                              frames + ",palettegen=stats_mode=diff", "-frames:v", "1", "-update",
                                              "1", "-f", "image2", file_arg(*palette)};
  const std::vector<std::string> use_args{"-nostdin", "-hide_banner", "-y", "-i", file_arg(render_path), "-i",
                                          file_arg(*palette), "-lavfi",
                                          frames + "[frames];[frames][1:v]paletteuse=dither=bayer", "-loop", "0",
                                          "-f", "gif", file_arg(*gif)};
  bool ok = false;
  ChildRun run = run_ffmpeg(palette_args, finishing_limit_secs(duration));
  if (run.started && run.success) run = run_ffmpeg(use_args, finishing_limit_secs(duration));
  if (!run.started || !run.success) {
    log()->error("[VideoExporter] GIF conversion failed: {}", run.diagnostics);
  } else {
    std::error_code ec;
    fs::rename(*gif, output_path, ec);
    ok = !ec;
  }
  remove_quietly(*palette);
  if (!ok) remove_quietly(*gif);
  return ok;
}

}  // namespace quorvan::native_media::export_
