// SPDX-License-Identifier: MIT
#include "tests/e2e/update_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "tests/support/kab_builder.h"
#include "tests/support/test_support.h"

namespace e2e {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Builds the archive bytes with test_formats::UpdateArchive, passing the same two fixed strings
// "release" and "2" for every archive, and writes them at path, replacing any earlier file there.
void WriteUpdateArchive(const std::string& path, const std::vector<ArchiveItem>& items) {
  WriteFile(path, test_formats::UpdateArchive(items, "release", "2"));
}

// Copies the bytes of the built updater to dir/updater with mode 0755 so it can be executed, and
// writes the settings to dir/updater.ini beside it; an existing copy in dir is overwritten.
std::string UpdaterWithSettings(const std::string& dir, const std::string& settings) {
  std::string program = dir + "/updater";
  WriteFile(program, ReadFile(UPDATER_PATH), 0755);
  WriteFile(program + ".ini", settings);
  return program;
}

// Both statics are set up once, on the first call, in declaration order, so the directory exists
// before the copy is written into it; every later call returns the same path, and the directory
// goes when the program ends.
std::string UpdaterKeepingNothing() {
  static TempDir dir;  // removed at exit
  static const std::string program = UpdaterWithSettings(dir.path(), "[Update]\nKeepPrevious=0\n");
  return program;
}

pid_t StartUpdater(const std::vector<std::string>& args, const UpdaterOptions& options,
                   const std::string& error_file) {
  // argv[0] is options.program, or UPDATER_PATH when that is empty; the other arguments follow
  // unchanged.
  std::vector<std::string> argv_text = {options.program.empty() ? UPDATER_PATH : options.program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv holds pointers into the buffers of argv_text, so argv_text must not change after this
  // loop; execv needs the list ended by a null pointer.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // putenv keeps the pointer it is given rather than a copy, so the child uses this local copy,
  // which stays alive until execv.
  std::vector<std::string> env = options.env;

  // Flushes every stdio buffer before fork, so that text the test had buffered is not written a
  // second time by the child.
  fflush(nullptr);
  pid_t pid = fork();
  // The parent returns here with the child's pid, or with -1 when fork failed.
  if (pid != 0) return pid;

  // Child: nothing here may return.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "ZAV_OS_UPDATE", "ZAV_NO_REPLACE_FALLBACK",
                           "ZAV_PROCESS_UPDATES", "NO_EM_RESTART", "ZAV_LAUNCHED_CHILD"}) {
    // These are removed before options.env is applied, so a test can still set any of them again
    // on purpose.
    unsetenv(name);
  }
  for (auto& entry : env) putenv(entry.data());
  // The child's standard error goes to error_file, truncated first; RunUpdater reads it back after
  // the exit.
  int error_fd = open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Each setup step that fails ends the child with its own status from 250 to 254; _exit skips the
  // atexit handlers and stdio buffers inherited from the test.
  if (error_fd < 0 || dup2(error_fd, STDERR_FILENO) < 0) _exit(250);
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(251);
  // Supplementary groups are dropped and the group set before the user, because after setuid the
  // process may no longer change them; the same number serves as uid and gid.
  if (options.uid != 0) {
    if (setgroups(0, nullptr) != 0 || setgid(options.uid) != 0 || setuid(options.uid) != 0) {
      _exit(252);
    }
  }
  if (options.max_processes != 0) {
    // Soft and hard limit are both set to max_processes.
    rlimit limit = {static_cast<rlim_t>(options.max_processes),
                    static_cast<rlim_t>(options.max_processes)};
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(253);
  }
  // execv returns only when it fails, so reaching _exit(254) means the program could not be
  // started.
  execv(argv[0], argv.data());
  _exit(254);
}

int WaitForExit(pid_t pid, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  pid_t rv;
  // Polls every 2 ms without blocking; waitpid returns 0 while the child is still running.
  while ((rv = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
    usleep(2000);
  }
  // Still running at the deadline: the child is killed and then reaped, so no zombie outlives the
  // call.
  if (rv == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  // Returns -1 when waitpid failed (for example, pid is not a child) or when the child ended by a
  // signal.
  if (rv != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool WaitUntil(const std::function<bool()>& condition, pid_t running,
               std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    // si_pid stays 0 when waitid finds no ended child under WNOHANG, so a nonzero si_pid equal to
    // running means it has ended; a failing waitid, such as for a pid that is no child, also
    // counts as ended.
    siginfo_t info = {};
    // WNOWAIT: the child stays waitable for WaitForExit.
    bool ended =
        waitid(P_PID, static_cast<id_t>(running), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == running;
    // The condition is checked once more, so one that came true just before the child ended or the
    // deadline passed still counts.
    if (ended || std::chrono::steady_clock::now() >= end) return condition();
    usleep(10000);
  }
  return true;
}

UpdaterResult RunUpdater(const std::vector<std::string>& args, const UpdaterOptions& options) {
  // scratch lives until this function returns, so the standard error file can still be read after
  // the wait.
  TempDir scratch;
  std::string error_file = scratch / "stderr";
  UpdaterResult result;
  // A child that had to be killed at kDeadline, or that failed to start (fork returning -1), gives
  // a status of -1.
  result.status = WaitForExit(StartUpdater(args, options, error_file));
  result.error_output = ReadFile(error_file);
  return result;
}

std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  // Each entry becomes one line of text, so a whole tree compares with a single map equality.
  for (const auto& [path, info] : testing_support::SnapshotTree(root)) {
    std::ostringstream description;
    // A symbolic link is described only by its target, never by a mode.
    if (S_ISLNK(info.mode)) {
      description << "l -> " << info.data;
    } else {
      // Only the permission bits are printed, in octal: a regular file of mode 0100644 holding "x"
      // becomes "f 644 x", and a directory becomes "d 755" with no content.
      description << (S_ISDIR(info.mode) ? "d " : "f ") << std::oct << (info.mode & 07777);
      if (!S_ISDIR(info.mode)) description << " " << info.data;
    }
    out[path] = description.str();
  }
  return out;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream text(ReadFile(path));
  std::string line;
  while (std::getline(text, line)) lines.push_back(line);
  return lines;
}

bool HasLineStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  // rfind(prefix, 0) only looks for the prefix at position 0; an empty prefix matches any line,
  // and an empty list gives false.
  return std::any_of(lines.begin(), lines.end(),
                     [&prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

bool HasLineMatching(const std::vector<std::string>& lines, const std::string& pattern) {
  // The pattern is compiled once per call; regex_match has to cover the whole line, and an invalid
  // pattern throws std::regex_error.
  const std::regex whole(pattern);
  return std::any_of(lines.begin(), lines.end(),
                     [&whole](const std::string& line) { return std::regex_match(line, whole); });
}

}  // namespace e2e
