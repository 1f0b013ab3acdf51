// SPDX-License-Identifier: MIT
#include "common/update_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "common/dir_files.h"

namespace {

bool ExistsIn(int dir_fd, const char* name) {
  struct stat status;
  return fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

void UpdateLog::OpenFile(const char* dir, const char* file_name, const char* alt_file_name,
                         bool append) {
  if (file_) return;
  UniqueFd dir_fd = OpenDirectory(dir);
  if (!dir_fd) return;
  const char* name = file_name;
  if (alt_file_name && !ExistsIn(dir_fd.get(), file_name)) name = alt_file_name;
  // The directory may belong to a less privileged user: a link there must
  // neither receive the log nor be truncated.
  UniqueFd fd =
      append ? OpenForAppend(dir_fd.get(), name, 0666) : CreateFreshFile(dir_fd.get(), name, 0666);
  if (!fd) return;
  file_ = fdopen(fd.get(), append ? "a" : "w");
  if (file_) fd.release();
}

namespace {
// Muting is the calling thread's own: the threads that decode ahead go on
// logging.
thread_local bool muted_here = false;
}  // namespace

void UpdateLog::SetMuted(bool muted) { muted_here = muted; }

void UpdateLog::WriteLine(const char* format, ...) {
  if (!file_ || muted_here) return;
  // One line whole, also when the threads that decode ahead write too.
  flockfile(file_);
  va_list args;
  va_start(args, format);
  vfprintf(file_, format, args);
  va_end(args);
  fputc('\n', file_);
  funlockfile(file_);
}

void UpdateLog::Flush() {
  if (file_) fflush(file_);
}

void UpdateLog::Sync() {
  if (!file_) return;
  fflush(file_);
  fsync(fileno(file_));
}

void UpdateLog::CloseFile() {
  if (!file_) return;
  fclose(file_);
  file_ = nullptr;
}

UpdateLog& GetUpdateLog() {
  // A function-local static: its construction is thread-safe and its
  // destructor closes the file when the process exits normally.
  static UpdateLog log;
  return log;
}
