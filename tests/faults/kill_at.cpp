// SPDX-License-Identifier: MIT
// Runs a program under ptrace and kills it with SIGKILL when it is about to
// make its N-th file-changing system call, counted over the whole process
// (every thread, and children it forks), so that calls of a worker thread
// are reached as well as those of the main thread.
//
//   kill_at N PROGRAM ARGS...
//
// N = 0 never kills and only counts. Prints one line to standard error:
// "kill_at: calls N killed 0|1 at NAME PATH", where the last part names
// the call the kill stopped (before it ran). Exit status: the program's
// exit status, 137 when it was killed, 2 when the tracing failed.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool OpensForWriting(uint64_t flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

// The flags of openat2's struct open_how (its first member), read from the
// tracee.
uint64_t OpenHowFlags(pid_t tid, uint64_t address) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/mem", static_cast<int>(tid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  uint64_t flags = 0;
  if (fd >= 0) {
    if (pread(fd, &flags, sizeof(flags), static_cast<off_t>(address)) != sizeof(flags)) flags = 0;
    close(fd);
  }
  return flags;
}

// The name of a file-changing call, or null for any other call; `path_arg`
// is the index of its first path argument (-1 when it has none).
const char* FileChangingCall(pid_t tid, const __ptrace_syscall_info& info, int* path_arg) {
  const uint64_t* a = info.entry.args;
  *path_arg = -1;
  switch (info.entry.nr) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
      return a[0] > 2 ? "write" : nullptr;  // not the standard streams
    case SYS_open:
      *path_arg = 0;
      return OpensForWriting(a[1]) ? "open" : nullptr;
    case SYS_openat:
      *path_arg = 1;
      return OpensForWriting(a[2]) ? "openat" : nullptr;
#ifdef SYS_openat2
    case SYS_openat2:
      *path_arg = 1;
      return OpensForWriting(OpenHowFlags(tid, a[2])) ? "openat2" : nullptr;
#endif
    case SYS_copy_file_range:
      return "copy_file_range";
    case SYS_sendfile:
      return "sendfile";
    case SYS_mknod:
      *path_arg = 0;
      return "mknod";
    case SYS_mknodat:
      *path_arg = 1;
      return "mknodat";
    case SYS_creat:
      *path_arg = 0;
      return "creat";
    case SYS_rename:
      *path_arg = 0;
      return "rename";
    case SYS_renameat:
      *path_arg = 1;
      return "renameat";
    case SYS_renameat2:
      *path_arg = 1;
      return "renameat2";
    case SYS_unlink:
      *path_arg = 0;
      return "unlink";
    case SYS_unlinkat:
      *path_arg = 1;
      return "unlinkat";
    case SYS_rmdir:
      *path_arg = 0;
      return "rmdir";
    case SYS_mkdir:
      *path_arg = 0;
      return "mkdir";
    case SYS_mkdirat:
      *path_arg = 1;
      return "mkdirat";
    case SYS_chmod:
      *path_arg = 0;
      return "chmod";
    case SYS_fchmodat:
      *path_arg = 1;
      return "fchmodat";
    case SYS_fchmod:
      return "fchmod";
    case SYS_truncate:
      *path_arg = 0;
      return "truncate";
    case SYS_ftruncate:
      return "ftruncate";
    case SYS_fallocate:
      return "fallocate";
    case SYS_symlink:
      *path_arg = 1;
      return "symlink";
    case SYS_symlinkat:
      *path_arg = 2;
      return "symlinkat";
    case SYS_link:
      *path_arg = 1;
      return "link";
    case SYS_linkat:
      *path_arg = 3;
      return "linkat";
    case SYS_fsync:
      return "fsync";
    case SYS_fdatasync:
      return "fdatasync";
    case SYS_syncfs:
      return "syncfs";
    default:
      return nullptr;
  }
}

std::string ReadString(pid_t tid, uint64_t address) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/mem", static_cast<int>(tid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "?";
  char buffer[1024] = {};
  ssize_t n = pread(fd, buffer, sizeof(buffer) - 1, static_cast<off_t>(address));
  close(fd);
  return n > 0 ? std::string(buffer, strnlen(buffer, static_cast<size_t>(n))) : "?";
}

[[noreturn]] void RunTracee(char** argv) {
  ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
  raise(SIGSTOP);
  execvp(argv[0], argv);
  perror(argv[0]);
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: kill_at N PROGRAM ARGS...\n", stderr);
    return 2;
  }
  const long kill_at = strtol(argv[1], nullptr, 10);
  pid_t child = fork();
  if (child < 0) return perror("fork"), 2;
  if (child == 0) RunTracee(argv + 2);

  int status;
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return 2;
  long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK |
                 PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (ptrace(PTRACE_SETOPTIONS, child, nullptr, options) != 0) return perror("ptrace"), 2;
  ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);

  long calls = 0;
  bool killed = false;
  std::string killed_call;
  int exit_status = 2;
  while (true) {
    pid_t tid = waitpid(-1, &status, __WALL);
    if (tid < 0) break;  // no tracee left
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (tid == child)
        exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    int signal = 0;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info = {};
      ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void*>(sizeof(info)), &info);
      int path_arg;
      const char* name = info.op == PTRACE_SYSCALL_INFO_ENTRY && !killed
                             ? FileChangingCall(tid, info, &path_arg)
                             : nullptr;
      if (name && ++calls == kill_at) {
        killed = true;
        killed_call = std::string(name) + " " +
                      (path_arg >= 0 ? ReadString(tid, info.entry.args[path_arg]) : "");
        kill(child, SIGKILL);
      }
    } else if (status >> 16 == 0 && WSTOPSIG(status) != SIGSTOP) {
      signal = WSTOPSIG(status);  // a real signal: deliver it
    }
    ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
  }
  fprintf(stderr, "kill_at: calls %ld killed %d at %s\n", calls, killed ? 1 : 0,
          killed_call.c_str());
  return exit_status;
}
