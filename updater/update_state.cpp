/*
 * Keeps the run's settings in globals and writes text to "<update_dir>/update.status", creating
 * missing parent directories; update_dir must be set before the first write.
 */
#include "updater/update_state.h"

#include <cstdio>
#include <cstring>

#include "common/errors.h"
#include "common/raii.h"
#include "updater/fileops.h"

const char* update_dir = nullptr;
char apply_to_dir[kPathBufferSize] = {};
bool background_update = false;
bool replace_request = false;
bool os_update = false;
bool update_succeeded = false;

bool write_status_file(const char* text) {
  char path[kPathBufferSize];
  snprintf(path, sizeof(path), "%s/update.status", update_dir);
  if (ensure_parent_dir(path) != OK) return false;

  UniqueFile file(fopen(path, "wb+"));
  if (!file) return false;
  size_t length = strlen(text);
  // True only when the whole text went in as one item; an empty text writes zero items and so
  // returns false.
  return fwrite(text, length, 1, file.get()) == 1;
}
