// SPDX-License-Identifier: MIT
#include "tools/common/scratch_dir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tools {

ScratchDir::ScratchDir(const std::string& prefix) {
  // mkdtemp replaces the six trailing X characters in place, so `name` must be a writable copy
  // ending in them.
  std::string name = prefix + "XXXXXX";
  if (mkdtemp(name.data())) path_ = name;
}

ScratchDir::~ScratchDir() {
  // A failed mkdtemp leaves path_ empty, so there is nothing to remove; errors from remove_all are
  // ignored.
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::NewFile() { return path_ + "/" + std::to_string(next_file_++); }

std::string TemporaryDirectory() {
  const char* base = getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

}  // namespace tools
