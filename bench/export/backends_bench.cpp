// The whole export per renderer backend against the bare transcode: the take recorded by Quorvan
// (recorded_take.hpp) exported through the export command with the edit a new take gets, to 1080p60
// at 10 Mb/s, once per renderer backend (GL, CPU) in each of three interleaved rounds, against ffmpeg
// decoding and re-encoding the same preview at the export's own x264 settings. The processors are
// those of the affinity mask: run under `taskset -c 0-3` for 4 cores. Per backend: CPU, wall time
// and peak memory against the bare transcode's, and the busy time each stage spent, so the stage
// that holds an export back is visible. GL runs on whatever EGL offers (a software rasteriser on a
// machine without a GPU).
//
//   build/bench/export/export_backends_bench [work dir]
#include <cstdlib>
#include <filesystem>

#include "bench/export/export_child.hpp"

int main(int argc, char** argv) {
  namespace take_ = quorvan::bench::export_;
  setenv("EGL_PLATFORM", "surfaceless", 0);
  if (auto child = take_::export_child_main(argc, argv)) return *child;
  const std::filesystem::path work =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "quorvan-export-bench";
  return take_::renderer_rounds("export_backends_bench", {{"GL backend", "gl"}, {"CPU backend", "cpu"}}, work, 3,
                                QUORVAN_INVOKE, QUORVAN_BUSY_PAINTER);
}
