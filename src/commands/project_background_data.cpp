// The default background image, generated at build time (project_background_gen.cpp) and linked into
// the program as read-only data.
#include "commands/project.hpp"

#ifndef QUORVAN_DEFAULT_BACKGROUND_JPG
#error "QUORVAN_DEFAULT_BACKGROUND_JPG must name the generated image"
#endif

__asm__(".section .rodata.quorvan_default_background,\"a\",@progbits\n"
        ".balign 16\n"
        ".type quorvan_default_background_begin, @object\n"
        "quorvan_default_background_begin:\n"
        ".incbin \"" QUORVAN_DEFAULT_BACKGROUND_JPG "\"\n"
        "quorvan_default_background_end:\n"
        ".previous\n");

extern "C" const char quorvan_default_background_begin[];
extern "C" const char quorvan_default_background_end[];

namespace quorvan::commands::project {

std::string_view default_background_jpeg() {
  return {quorvan_default_background_begin,
          static_cast<std::size_t>(quorvan_default_background_end - quorvan_default_background_begin)};
}

}  // namespace quorvan::commands::project
