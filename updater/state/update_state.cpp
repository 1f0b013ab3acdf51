#include "updater/state/update_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/errors.h"
#include "common/raii.h"
#include "common/update_log.h"
#include "updater/fileops.h"

const char* update_dir = nullptr;
char apply_to_dir[kPathBufferSize] = {};
bool background_update = false;
bool replace_request = false;
bool os_update = false;
bool update_succeeded = false;

namespace {

bool WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Writes `text` to `path` and flushes it to disk; false (and no file left)
// on any failure.
bool WriteDurably(const char* path, const char* text) {
  UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return false;
  if (WriteAll(fd.get(), text, strlen(text)) && fsync(fd.get()) == 0 &&
      close(fd.release()) == 0) {
    return true;
  }
  unlink(path);
  return false;
}

}  // namespace

bool write_status_file(const char* text) {
  if (!update_dir) return false;
  // The log tells how the status came about: it reaches the disk first.
  GetUpdateLog().Sync();
  char path[kPathBufferSize];
  snprintf(path, sizeof(path), "%s/update.status", update_dir);
  if (ensure_parent_dir(path) != OK) return false;

  // A status is replaced whole or not at all, also by a power loss: the new
  // text goes to disk under another name and then takes the status's name,
  // durably, before the update goes on. A torn status would tell the
  // application nothing.
  char staged[kPathBufferSize];
  snprintf(staged, sizeof(staged), "%s/update.status.new", update_dir);
  if (!WriteDurably(staged, text)) return false;
  if (rename(staged, path) != 0) {
    unlink(staged);
    return false;
  }
  UniqueFd dir(open(update_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir && fsync(dir.get()) == 0;
}
