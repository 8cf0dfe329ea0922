// Test helper: saves two manifests into the folder given, one after the other, until it is killed.
#include <fmt/format.h>

#include "commands/project.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  namespace models = quorvan::models;
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1741334730));
  models::ProjectManifest manifests[2];
  for (int which = 0; which < 2; ++which) {
    auto m = models::ProjectManifest::create([t] { return t; });
    for (int i = 0; i < 2000; ++i) m.editing.segments.push_back({.id = fmt::format("{}-{}", which, i), .end = 1.0 * i});
    manifests[which] = m;
  }
  for (unsigned long n = 0;; ++n) {
    if (!quorvan::commands::project::save_manifest(argv[1], manifests[n % 2], true)) return 1;
  }
}
