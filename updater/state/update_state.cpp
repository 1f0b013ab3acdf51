// SPDX-License-Identifier: MIT
#include "updater/state/update_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/dir_files.h"
#include "common/errors.h"
#include "common/raii.h"
#include "common/text_records.h"
#include "common/update_log.h"
#include "updater/fileops.h"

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

bool WriteStatus(const std::string& dir, const char* text) {
  if (dir.empty()) return false;
  // The log tells how the status came about: it reaches the disk first.
  GetUpdateLog().Sync();
  std::string path = dir + "/update.status";
  if (ensure_parent_dir(path.data()) != OK) return false;

  // A status is replaced whole or not at all, also by a power loss: the new
  // text goes to disk under another name and then takes the status's name,
  // durably, before the update goes on. A torn status would tell the
  // application nothing. The update directory may belong to the
  // application's (less privileged) user: the text goes into a new file of
  // ours beside a descriptor of the directory, and the rename replaces a
  // link at the status's name instead of writing through it.
  UniqueFd dir_fd = OpenDirectory(dir.c_str());
  if (!dir_fd || !WriteDurably(dir_fd.get(), kStagedStatus, text)) return false;
  if (renameat(dir_fd.get(), kStagedStatus, dir_fd.get(), "update.status") != 0) {
    unlinkat(dir_fd.get(), kStagedStatus, 0);
    return false;
  }
  return fsync(dir_fd.get()) == 0;
}

bool WriteFailedStatus(const std::string& dir, int code) {
  LOG("failed: %d", code);
  std::string text = "failed: " + std::to_string(code) + "\n";
  return WriteStatus(dir, text.c_str());
}
