#include "common/update_log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>

void UpdateLog::OpenFile(const char* dir, const char* file_name, const char* alt_file_name,
                         bool append) {
  if (file_) return;
  snprintf(dir_, sizeof(dir_), "%s", dir);

  char path[kPathBufferSize];
  snprintf(path, sizeof(path), "%s/%s", dir, file_name);
  if (alt_file_name && access(path, F_OK) != 0) {
    snprintf(path, sizeof(path), "%s/%s", dir, alt_file_name);
  }
  file_ = fopen(path, append ? "a" : "w");
}

void UpdateLog::WriteLine(const char* format, ...) {
  if (!file_) return;
  va_list args;
  va_start(args, format);
  vfprintf(file_, format, args);
  va_end(args);
  fputc('\n', file_);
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
