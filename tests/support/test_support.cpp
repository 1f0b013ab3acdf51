// SPDX-License-Identifier: MIT
#include "tests/support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/update_log.h"
#include "gtest/gtest.h"

namespace testing_support {

// TMPDIR is used when set and non-empty, otherwise /tmp. mkdtemp rewrites the XXXXXX in place, so
// it gets its own NUL-terminated writable buffer.
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zav-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

// When the current test has failed, its directory is kept and its path printed; otherwise the tree
// is removed.
TempDir::~TempDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info && info->result() && info->result()->Failed()) {
    fprintf(stderr, "kept scratch directory of the failed test: %s\n", path_.c_str());
    return;
  }
  RemoveTree(path_);
}

// A missing or unreadable file gives an empty string, since nothing is copied from the stream.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Parent directories are created first, except for a path whose only slash leads. chmod after the
// stream closes sets the exact mode regardless of umask; its result is not checked.
void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash));
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << content;
  }
  chmod(path.c_str(), mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

mode_t Mode(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// Creates each prefix ending before a slash, starting the search at 1 so a leading "/" gives no
// empty prefix. "a/b/c" makes "a", "a/b", then "a/b/c". Errors, including existing directories,
// are ignored.
void MakeDirs(const std::string& path, mode_t mode) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), mode);
  }
  mkdir(path.c_str(), mode);
}

// Each directory is made 0700 before listing, so a read-only one such as a test's 0555 directory
// can be emptied. lstat removes symbolic links themselves and never follows them.
void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* entry = readdir(dir)) {
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
        RemoveTree(path + "/" + entry->d_name);
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// The mode is printed in octal, as it appears in the tests.
void PrintTo(const EntryInfo& entry, std::ostream* out) {
  *out << "mode " << std::oct << entry.mode << std::dec << " data \"" << entry.data << "\"";
}

namespace {
// Keys are paths relative to root. A link records its target, a regular file its content, and a
// directory empty data before its own entries are added. An entry that vanishes before lstat is
// skipped. readlink writes no NUL, so n gives the length.
void SnapshotInto(const std::string& root, const std::string& relative, TreeSnapshot* out) {
  std::string dir_path = relative.empty() ? root : root + "/" + relative;
  DIR* dir = opendir(dir_path.c_str());
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
    std::string rel = relative.empty() ? entry->d_name : relative + "/" + entry->d_name;
    std::string full = root + "/" + rel;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;
    EntryInfo info{st.st_mode, ""};
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX] = {};
      ssize_t n = readlink(full.c_str(), target, sizeof(target) - 1);
      info.data.assign(target, n > 0 ? n : 0);
    } else if (S_ISREG(st.st_mode)) {
      info.data = ReadFile(full);
    }
    (*out)[rel] = info;
    if (S_ISDIR(st.st_mode)) SnapshotInto(root, rel, out);
  }
  closedir(dir);
}
}  // namespace

TreeSnapshot SnapshotTree(const std::string& root) {
  TreeSnapshot snapshot;
  SnapshotInto(root, "", &snapshot);
  return snapshot;
}

// Sorted explicitly. A directory gets a trailing "/" and a link is shown as "path -> target".
std::vector<std::string> ListTree(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& [path, info] : SnapshotTree(root)) {
    if (S_ISLNK(info.mode)) {
      out.push_back(path + " -> " + info.data);
    } else if (S_ISDIR(info.mode)) {
      out.push_back(path + "/");
    } else {
      out.push_back(path);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Closes whatever log file is open, then sends the log to test.log in the capture's own scratch
// directory.
LogCapture::LogCapture() {
  GetUpdateLog().CloseFile();
  GetUpdateLog().OpenFile(dir_.path().c_str(), "test.log", nullptr, false);
}

LogCapture::~LogCapture() { GetUpdateLog().CloseFile(); }

// The log is closed only on the first call, so later calls reread the same file.
std::string LogCapture::Text() {
  if (!closed_) {
    GetUpdateLog().CloseFile();
    closed_ = true;
  }
  return ReadFile(dir_ / "test.log");
}

std::vector<std::string> LogCapture::Lines() {
  std::vector<std::string> lines;
  std::stringstream text(Text());
  std::string line;
  while (std::getline(text, line)) lines.push_back(line);
  return lines;
}

// All stdio buffers are flushed before fork so pending output is not written twice. The child
// keeps only the low 8 bits of body's result, so 256 arrives as 0. Returns -1 when fork or waitpid
// fails or the child did not exit normally.
int RunInChild(const std::function<int()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int rv = body();
    fflush(nullptr);
    _exit(rv & 0xff);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

namespace {

// Supplementary groups and the group ids are dropped before the user id, because after leaving uid
// 0 the process can no longer change them; this needs root.
bool DropToNobody() {
  return setgroups(0, nullptr) == 0 && setresgid(kNobodyId, kNobodyId, kNobodyId) == 0 &&
         setresuid(kNobodyId, kNobodyId, kNobodyId) == 0;
}

}  // namespace

int RunAsNobody(const std::function<int()>& body) {
  // 254 marks a failed drop, distinct from the 0 or 1 the tests' bodies return.
  return RunInChild([&body] { return DropToNobody() ? body() : 254; });
}

// The parent returns at once with the child's pid. The child drops to nobody and repeats step
// until the destructor kills it. A failed fork leaves pid_ negative, which the destructor skips.
NobodyLoop::NobodyLoop(const std::function<void()>& step) {
  fflush(nullptr);
  pid_ = fork();
  if (pid_ != 0) return;
  if (!DropToNobody()) _exit(254);
  while (true) step();
}

NobodyLoop::~NobodyLoop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

// Stderr is merged into the captured output. Returns the exit status, or -1 when popen fails or
// the command did not exit normally.
int RunCommand(const std::string& command, std::string* output) {
  std::string full = command + " 2>&1";
  FILE* pipe = popen(full.c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
  int status = pclose(pipe);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testing_support
