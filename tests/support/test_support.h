// SPDX-License-Identifier: MIT
// Helpers shared by the test suites: a scratch directory per test, file
// helpers, a captured update log and running code as an unprivileged user.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away, unless the test failed (then it is kept and
// its path printed, so the tree can be looked at).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
// Creates the parent directories as needed; sets the permission bits.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
bool Exists(const std::string& path);  // lstat: links count, dangling or not
mode_t Mode(const std::string& path);  // lstat st_mode
void MakeDirs(const std::string& path, mode_t mode = 0755);
void RemoveTree(const std::string& path);
// One entry of a tree snapshot, as lstat sees it.
struct EntryInfo {
  mode_t mode = 0;   // st_mode: kind and permission bits
  std::string data;  // a regular file's contents or a link's target, else empty
  bool operator==(const EntryInfo&) const = default;
};
void PrintTo(const EntryInfo& entry, std::ostream* out);
using TreeSnapshot = std::map<std::string, EntryInfo>;
// Every entry below `root` (not following links), keyed by relative path.
TreeSnapshot SnapshotTree(const std::string& root);

// Every entry below `root` as "relative-path" sorted; directories end in '/',
// links are shown as "name -> target".
std::vector<std::string> ListTree(const std::string& root);

// The process-wide update log, opened into a scratch file for one test.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // Closes the log and returns its lines (without newline characters).
  std::vector<std::string> Lines();
  std::string Text();

 private:
  TempDir dir_;
  bool closed_ = false;
};

// Runs `body` in a forked child; returns the child's exit status (body's
// result, 0..255), or -1 if the child did not exit normally.
int RunInChild(const std::function<int()>& body);

// The unprivileged user that attacks and permission tests run as.
constexpr uid_t kNobodyId = 65534;

// Runs `body` in a forked child that first drops to uid/gid 65534 with no
// supplementary groups; returns the child's exit status (body's result,
// 0..255), or -1 if the child did not exit normally.
int RunAsNobody(const std::function<int()>& body);

// A forked child, dropped to uid/gid 65534 like RunAsNobody, that repeats
// `step` until the object is destroyed (it is then killed and reaped): an
// unprivileged user racing the code under test.
class NobodyLoop {
 public:
  explicit NobodyLoop(const std::function<void()>& step);
  NobodyLoop(const NobodyLoop&) = delete;
  NobodyLoop& operator=(const NobodyLoop&) = delete;
  ~NobodyLoop();

 private:
  pid_t pid_ = -1;
};

// Runs a command line through /bin/sh, returns its exit status and fills
// `output` with what it wrote to standard output and standard error.
int RunCommand(const std::string& command, std::string* output = nullptr);

}  // namespace testing_support
