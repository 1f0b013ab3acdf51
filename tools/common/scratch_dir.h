// SPDX-License-Identifier: MIT
// A scratch directory for the tools: made fresh, removed with everything in
// it when it goes away, so neither a finished nor a failed run leaves files
// behind.
#pragma once

#include <string>

namespace tools {

class ScratchDir {
 public:
  // Makes a new directory named `prefix` followed by six random characters
  // (mkdtemp); ok() tells whether that worked, errno says why not.
  explicit ScratchDir(const std::string& prefix);
  // Removes the directory and everything below it.
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // A path inside that no earlier call returned ("<path>/0", "<path>/1",
  // ...); the file is not created.
  std::string NewFile();

 private:
  std::string path_;
  unsigned next_file_ = 0;
};

// $TMPDIR when set and not empty, else "/tmp".
std::string TemporaryDirectory();

}  // namespace tools
