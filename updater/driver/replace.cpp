#include "updater/driver/replace.h"

#include <cstdio>
#include <cstdlib>

#include "common/errors.h"
#include "common/paths.h"
#include "common/update_log.h"
#include "updater/driver/driver.h"
#include "updater/fileops.h"
#include "updater/state/update_state.h"

namespace {

// Handed to putenv: must stay valid until execv replaces the process.
char process_updates_entry[] = "ZAV_PROCESS_UPDATES=";

// Moves the old installation back after the staged copy could not take its
// place.
void MoveBack(char* source_dir, const char* tmp_dir) {
  LOG("Now, try to move tmpDir back to sourceDir");
  ensure_remove_recursive(source_dir);
  int rv = rename_file(tmp_dir, source_dir, true);
  if (rv != OK) LOG("Moving tmpDir back to sourceDir failed, err: %d", rv);
}

}  // namespace

int PerformReplace() {
  char source_dir[kPathBufferSize];
  if (!get_install_dir(source_dir)) return ERR_NO_INSTALL_DIR;

  char tmp_dir[kPathBufferSize];
  char new_dir[kPathBufferSize];
  snprintf(tmp_dir, sizeof(tmp_dir), "%s.bak", source_dir);
  snprintf(new_dir, sizeof(new_dir), "%s.bak/updated", source_dir);

  // A leftover of an earlier attempt would be in the way.
  ensure_remove_recursive(tmp_dir);

  LOG("Begin moving sourceDir (%s) to tmpDir (%s)", source_dir, tmp_dir);
  int rv = rename_file(source_dir, tmp_dir, true);
  if (rv != OK) {
    LOG("Moving sourceDir to tmpDir failed, err: %d", rv);
    return rv;
  }

  LOG("Begin moving newDir (%s) to sourceDir (%s)", new_dir, source_dir);
  rv = rename_file(new_dir, source_dir, true);
  if (rv != OK) {
    LOG("Moving newDir to sourceDir failed, err: %d", rv);
    MoveBack(source_dir, tmp_dir);
    return rv;
  }

  LOG("Now, remove the tmpDir");
  int removed = ensure_remove_recursive(tmp_dir);
  if (removed != 0) LOG("Removing tmpDir failed, err: %d", removed);

  update_succeeded = true;
  return OK;
}

bool FallBackToPending() {
  char install_dir[kPathBufferSize];
  if (getenv("ZAV_NO_REPLACE_FALLBACK") || !get_install_dir(install_dir)) return false;

  char staged_dir[kPathBufferSize];
  snprintf(staged_dir, sizeof(staged_dir), "%s/updated", install_dir);
  ensure_remove_recursive(staged_dir);
  write_status_file("pending");
  putenv(process_updates_entry);
  return true;
}
