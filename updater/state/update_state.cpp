#include "updater/state/update_state.h"

#include <cstdio>
#include <cstring>

#include "common/dir_files.h"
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

bool write_status_file(const char* text) {
  if (!update_dir) return false;
  // The log tells how the status came about: it goes out first.
  GetUpdateLog().Flush();
  char path[kPathBufferSize];
  snprintf(path, sizeof(path), "%s/update.status", update_dir);
  if (ensure_parent_dir(path) != OK) return false;

  // The update directory may belong to the application's (less privileged)
  // user: the status is a new file of ours, never a link planted there.
  UniqueFd dir_fd = OpenDirectory(update_dir);
  if (!dir_fd) return false;
  UniqueFd fd = CreateFreshFile(dir_fd.get(), "update.status", 0666);
  if (!fd) return false;
  UniqueFile file(fdopen(fd.get(), "wb"));
  if (!file) return false;
  fd.release();
  size_t length = strlen(text);
  bool written = fwrite(text, length, 1, file.get()) == 1;
  // The text sits in the stream's buffer until the close; a full disk shows
  // only there, and must not pass for a written status.
  return fclose(file.release()) == 0 && written;
}
