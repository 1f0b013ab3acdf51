// SPDX-License-Identifier: MIT
#include "updater/state/update_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/dir_files.h"
#include "common/errors.h"
#include "common/raii.h"
#include "common/text_records.h"
#include "common/update_log.h"
#include "updater/fileops.h"

const char* update_dir = nullptr;
char apply_to_dir[kPathBufferSize] = {};
bool background_update = false;
bool replace_request = false;
bool os_update = false;
bool update_succeeded = false;

namespace {

constexpr char kStagedStatus[] = "update.status.new";

// Writes `text` to a new file `name` in `dir_fd` (whatever was there, a
// link included, is replaced) and flushes it to disk; false (and no file
// left) on any failure.
bool WriteDurably(int dir_fd, const char* name, const char* text) {
  UniqueFd fd = CreateFreshFile(dir_fd, name, 0666);
  if (!fd) return false;
  if (WriteAll(fd.get(), text, strlen(text)) && fsync(fd.get()) == 0 && close(fd.release()) == 0) {
    return true;
  }
  unlinkat(dir_fd, name, 0);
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
  // application nothing. The update directory may belong to the
  // application's (less privileged) user: the text goes into a new file of
  // ours beside a descriptor of the directory, and the rename replaces a
  // link at the status's name instead of writing through it.
  UniqueFd dir = OpenDirectory(update_dir);
  if (!dir || !WriteDurably(dir.get(), kStagedStatus, text)) return false;
  if (renameat(dir.get(), kStagedStatus, dir.get(), "update.status") != 0) {
    unlinkat(dir.get(), kStagedStatus, 0);
    return false;
  }
  return fsync(dir.get()) == 0;
}
