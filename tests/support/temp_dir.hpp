#pragma once
// A fresh private directory under the system's temporary folder.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorvan::testing {

// "<tmp>/quorvan-<tag>-XXXXXX", made with mode 0700; the test stops when it cannot be made.
inline std::filesystem::path make_temp_dir(const std::string& tag) {
  std::string templ = (std::filesystem::temp_directory_path() / ("quorvan-" + tag + "-XXXXXX")).string();
  if (!::mkdtemp(templ.data())) std::abort();
  return templ;
}

}  // namespace quorvan::testing
