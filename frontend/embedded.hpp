#pragma once
// The web user interface's files, embedded into the program at build time.
#include "platform/shell/context.hpp"

namespace quorvan::frontend {

platform::shell::EmbeddedFiles embedded_files();

}  // namespace quorvan::frontend
