// SPDX-License-Identifier: MIT
// A scratch tree with a captured update log for the file-layer tests, and
// the few helpers they share.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace fileops_test {

// The shared helpers every file-layer test uses; a test file takes them all
// with `using namespace fileops_test;`.
using testing_support::Exists;
using testing_support::ListTree;
using testing_support::MakeDirs;
using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::RunAsNobody;
using testing_support::RunCommand;
using testing_support::WriteFile;

// A function that returns -1 shows as this exit status from a child process.
constexpr int kMinusOneStatus = 255;

// Every test gets its own tree under root (open to uid 65534, so that
// permission cases can run as nobody) and a fresh log; umask 022 makes the
// modes of created directories predictable.
class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = umask(022);
    chmod(root.path().c_str(), 0777);
  }
  void TearDown() override { umask(old_umask_); }

  std::string Path(const std::string& relative) const { return root / relative; }
  std::vector<std::string> LogLines() { return log.Lines(); }

  testing_support::TempDir root;
  testing_support::LogCapture log;

 private:
  mode_t old_umask_ = 0;
};

// Creates nested directories below `base` so that the returned path is
// exactly `length` bytes long (names of at most 200 bytes).
inline std::string MakeDirOfLength(const std::string& base, size_t length) {
  std::string path = base;
  while (path.size() < length) {
    size_t remaining = length - path.size() - 1;  // one byte for the slash
    // Leave at least two bytes for the last component.
    size_t name_length = remaining > 200 ? (remaining - 200 < 2 ? 190 : 200) : remaining;
    path += "/" + std::string(name_length, 'd');
    testing_support::MakeDirs(path);
  }
  return path;
}

// Runs `body` in a forked child whose files may grow to at most
// `file_size_limit` bytes (writes beyond fail with EFBIG); returns body's
// result as the child's exit status (0..255), or -1.
inline int RunWithFileSizeLimit(rlim_t file_size_limit, const std::function<int()>& body) {
  return testing_support::RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{file_size_limit, file_size_limit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 254;
    return body();
  });
}

// A writable copy of `text` for the functions that take a path buffer.
inline std::vector<char> Buffer(const std::string& text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  return buffer;
}

}  // namespace fileops_test
