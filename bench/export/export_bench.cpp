// The export of a take recorded by Quorvan (10 s of a busy 1920x1080 60 fps display, the pointer
// moving, two clicks, the camera; recorded_take.hpp) through the export command with the edit a new
// take gets, to 1080p60 at 10 Mb/s, against ffmpeg transcoding the same screen preview at the
// export's own x264 settings, three interleaved rounds in the same run. A second leg exports with a
// renderer that only copies the screen picture, which shows what decoding, converting and encoding
// cost around the renderer. Per leg: CPU, wall time and peak memory, their ratios to the bare
// transcode's, and the exporter's busy time per stage.
//
//   build/bench/export/export_bench [work dir]         (taskset -c 0-3 ... for four cores)
#include <filesystem>

#include "bench/export/export_child.hpp"

int main(int argc, char** argv) {
  namespace take_ = quorvan::bench::export_;
  if (auto child = take_::export_child_main(argc, argv)) return *child;
  const std::filesystem::path work =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "quorvan-export-bench";
  return take_::renderer_rounds("export_bench", {{"copy-renderer", "copy"}, {"renderer", "auto"}}, work, 3,
                                QUORVAN_INVOKE, QUORVAN_BUSY_PAINTER);
}
