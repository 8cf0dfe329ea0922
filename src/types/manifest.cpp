#include "types/manifest.hpp"

namespace quorvan::models {

ProjectManifest ProjectManifest::create() { return create(system_clock()); }

ProjectManifest ProjectManifest::create(const Clock& clock) {
  ProjectManifest m;
  m.created_at = now_rfc3339(clock);  // one reading: both times are the same text
  m.modified_at = m.created_at;
  return m;
}

}  // namespace quorvan::models
