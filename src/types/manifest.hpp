#pragma once
// The root record of a project, stored as project.json.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/record.hpp"
#include "types/clock.hpp"
#include "types/editing.hpp"
#include "types/recording.hpp"

namespace quorvan::models {

inline constexpr std::uint32_t kManifestVersion = 3;  // the schema this system writes
inline constexpr std::string_view kAppVersion = "0.1.5";

// Default-constructed, a manifest holds the new-project values with empty times; create() stamps
// both times from one reading of the clock.
struct ProjectManifest {
  std::uint32_t version = kManifestVersion;
  std::string created_at;
  std::string modified_at;
  std::string app_version = std::string(kAppVersion);
  RecordingMetadata recording;
  MediaPaths media;
  EditingState editing;
  bool merging = false;  // true only while the project is the unfinished result of a merge

  bool operator==(const ProjectManifest&) const = default;

  static ProjectManifest create();
  static ProjectManifest create(const Clock& clock);
};

}  // namespace quorvan::models

namespace quorvan::json {

template <>
struct Record<models::ProjectManifest> {
  using T = models::ProjectManifest;
  static constexpr std::string_view name = "ProjectManifest";
  static constexpr auto fields = std::tuple{
      required("version", &T::version),
      required("createdAt", &T::created_at),
      required("modifiedAt", &T::modified_at),
      required("appVersion", &T::app_version),
      required("recording", &T::recording),
      required("media", &T::media),
      required("editing", &T::editing),
      defaulted("merging", &T::merging).omitted_when(+[](const T& m) { return !m.merging; }),
  };
};

}  // namespace quorvan::json
