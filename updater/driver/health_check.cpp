// SPDX-License-Identifier: MIT
#include "updater/driver/health_check.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/errors.h"
#include "common/process.h"
#include "common/raii.h"
#include "common/update_log.h"
#include "updater/driver/lock.h"
#include "updater/previous/previous.h"
#include "updater/state/update_state.h"

namespace {

// How often a running application is asked whether it confirmed itself.
constexpr int kConfirmCheckMilliseconds = 100;

long long NowMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

bool MakePipe(Pipe* pipe) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe->read_end.reset(fds[0]);
  pipe->write_end.reset(fds[1]);
  return true;
}

// Forks and executes `argv`. The child's exec failure comes back through a
// pipe that a successful exec closes, so that "could not be started" is
// told apart from a program that runs and fails. -1 with `error` set when
// the program did not start (a failed child is reaped here), and
// `no_child` set too when not even the child could be made.
pid_t StartChild(char* const* argv, int* error, bool* no_child) {
  Pipe exec_report;
  pid_t pid = MakePipe(&exec_report) ? fork() : -1;
  if (pid < 0) {
    *error = errno;
    *no_child = true;
    return -1;
  }
  if (pid == 0) {
    execv(argv[0], argv);
    int exec_error = errno;
    ssize_t ignored = write(exec_report.write_end.get(), &exec_error, sizeof(exec_error));
    (void)ignored;
    _exit(127);
  }
  exec_report.write_end.reset();
  int exec_error = 0;
  ssize_t got;
  while ((got = read(exec_report.read_end.get(), &exec_error, sizeof(exec_error))) < 0 &&
         errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof(exec_error))) return pid;
  int status;
  WaitForChild(pid, &status);
  *error = exec_error;
  return -1;
}

std::string DescribeEnd(int status) {
  char text[128];
  if (WIFSIGNALED(status)) {
    snprintf(text, sizeof(text), "was killed by signal %d (%s)", WTERMSIG(status),
             strsignal(WTERMSIG(status)));
  } else {
    snprintf(text, sizeof(text), "exited with status %d", WEXITSTATUS(status));
  }
  return text;
}

AppVerdict VerdictOnEnd(int status, bool confirmed) {
  if (confirmed) return {AppOutcome::kConfirmed, DescribeEnd(status)};
  bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return {clean ? AppOutcome::kExitedCleanly : AppOutcome::kFailed, DescribeEnd(status)};
}

// Sleeps up to `milliseconds`, waking early when the process behind
// `pidfd` ends (a plain sleep without one).
void WaitForTick(const UniqueFd& pidfd, int milliseconds) {
  pollfd entry = {pidfd.get(), POLLIN, 0};
  poll(&entry, pidfd ? 1 : 0, milliseconds);
}

// A rollback's exit status as the result code for update.status: its own
// code when it reports one, else a file operation failure.
int RollbackFailureCode(int exit_status) {
  if (exit_status > 1 && exit_status < 127) return exit_status;
  return ERR_FILE_OPERATION;
}

}  // namespace

AppVerdict WatchApplication(char* const* argv, int seconds,
                            const std::function<bool()>& is_confirmed) {
  int error = 0;
  bool no_child = false;
  pid_t pid = StartChild(argv, &error, &no_child);
  if (pid < 0) {
    return {no_child ? AppOutcome::kNotWatched : AppOutcome::kFailed,
            std::string("could not be started: ") + strerror(error)};
  }

  UniqueFd pidfd = OpenPidFd(pid);
  const long long deadline = NowMilliseconds() + seconds * 1000LL;
  for (;;) {
    int status;
    pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) return VerdictOnEnd(status, is_confirmed());
    if (is_confirmed()) return {AppOutcome::kConfirmed, "is running"};
    long long left = deadline - NowMilliseconds();
    if (left <= 0) return {AppOutcome::kStillRunning, "is running"};
    WaitForTick(pidfd, static_cast<int>(std::min<long long>(left, kConfirmCheckMilliseconds)));
  }
}

int RunRollback(const char* program_name, const char* install_dir,
                const std::function<void(const std::string&)>& line) {
  Pipe output;
  if (!MakePipe(&output)) return -1;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // dup2 leaves the copies open across exec.
    if (dup2(output.write_end.get(), STDOUT_FILENO) < 0 ||
        dup2(output.write_end.get(), STDERR_FILENO) < 0) {
      _exit(127);
    }
    const char* args[] = {program_name, "--rollback", install_dir, nullptr};
    execv("/proc/self/exe", const_cast<char* const*>(args));
    _exit(127);
  }
  output.write_end.reset();
  UniqueFile text(fdopen(output.read_end.release(), "r"));
  if (text) {
    char buffer[1024];
    while (fgets(buffer, sizeof(buffer), text.get())) {
      buffer[strcspn(buffer, "\n")] = '\0';
      line(buffer);
    }
  }
  int status;
  if (WaitForChild(pid, &status) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool HealthCheckApplies(int seconds, bool keep_previous, bool has_program,
                        const char* install_dir) {
  if (seconds <= 0) return false;
  if (!has_program) {
    LOG("health check skipped: no program to relaunch");
    return false;
  }
  if (!keep_previous) {
    LOG("health check skipped: KeepPrevious=0, no previous version to go back to");
    return false;
  }
  if (!HasPreviousVersion(install_dir)) {
    LOG("health check skipped: no previous version is kept");
    return false;
  }
  return true;
}

HealthCheck CheckRelaunchedApplication(const Invocation& invocation, InstallationLock* lock,
                                       int seconds, char* const* argv) {
  const char* install_dir = invocation.install_dir.c_str();
  LOG("health check: starting %s, waiting up to %d s for its confirmation", argv[0], seconds);
  GetUpdateLog().Flush();
  // The confirmation and the rollback are other updater processes, and
  // each takes the lock.
  lock->Unlock();
  AppVerdict verdict =
      WatchApplication(argv, seconds, [&] { return IsInstalledVersionConfirmed(install_dir); });
  switch (verdict.outcome) {
    case AppOutcome::kConfirmed:
      LOG("health check: the new version confirmed itself; the update is final");
      return HealthCheck::kUpdateKept;
    case AppOutcome::kStillRunning:
      LOG("health check: no confirmation within %d s; keeping the update", seconds);
      return HealthCheck::kUpdateKept;
    case AppOutcome::kExitedCleanly:
      // Perhaps a launcher that started the real program and ended: a clean
      // end is no sign of a broken release, and going back would be.
      LOG("health check: the new version exited with status 0 before confirming; keeping the "
          "update");
      return HealthCheck::kUpdateKept;
    case AppOutcome::kNotWatched:
      LOG("health check: the application %s; starting it without a check", verdict.why.c_str());
      return HealthCheck::kNotWatched;
    case AppOutcome::kFailed:
      break;
  }
  LOG("health check: the new version %s before confirming; rolling back", verdict.why.c_str());
  GetUpdateLog().Flush();
  int rollback = RunRollback(invocation.program_name.c_str(), install_dir,
                             [](const std::string& text) { LOG("rollback: %s", text.c_str()); });
  if (rollback == 0) {
    LOG("health check: the previous version is restored");
    static_cast<void>(WriteFailedStatus(invocation.update_dir, ERR_HEALTH_CHECK));
    LOG("health check: starting the previous version");
  } else {
    LOG("health check: the rollback failed (exit status %d); the new version stays", rollback);
    static_cast<void>(WriteFailedStatus(invocation.update_dir, RollbackFailureCode(rollback)));
    LOG("health check: starting the application again, without a check");
  }
  return HealthCheck::kFailed;
}
