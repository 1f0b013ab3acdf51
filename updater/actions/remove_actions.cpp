#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "common/update_log.h"
#include "updater/actions.h"
#include "updater/actions/manifest.h"
#include "updater/fileops.h"

namespace {

// access(W_OK) on the directory that holds `path` ("." when it has no '/').
// The path is cut at its last '/' for the test and made whole again.
int AccessContainingDir(char* path) {
  char* slash = strrchr(path, '/');
  if (!slash) return access(".", W_OK);
  *slash = '\0';
  int rv = access(path, W_OK);
  int saved_errno = errno;
  *slash = '/';
  errno = saved_errno;
  return rv;
}

}  // namespace

int RemoveFileAction::Parse(char* line) {
  path = get_valid_path(&line, false);
  return path ? OK : ERR_PARSE;
}

int RemoveFileAction::Prepare() {
  // lstat throughout: a link is what goes, never what it points to, and a
  // dangling one goes too.
  struct stat status;
  if (lstat(path, &status) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      LOG("failed to read file status info: %s, err: %d", path, errno);
      return ERR_READ;
    }
    skip = 1;
    progress_cost = 0;
    return OK;
  }
  LOG("PREPARE REMOVEFILE %s", path);
  if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) {
    LOG("path present, but not a file: %s", path);
    return ERR_FILE_OPERATION;
  }
  if (AccessContainingDir(path) != 0) {
    LOG("access failed: %d", errno);
    return ERR_WRITE;
  }
  return OK;
}

int RemoveFileAction::Execute() {
  if (skip) return OK;
  LOG("EXECUTE REMOVEFILE %s", path);
  struct stat status;
  if (lstat(path, &status) != 0) {
    LOG("file cannot be removed because it does not exist; skipping");
    skip = 1;
    return OK;
  }
  int rv = backup_create(path);
  if (rv != OK) {
    LOG("backup_create failed: %d", rv);
    return rv;
  }
  backed_up_ = true;
  return OK;
}

int RemoveFileAction::Finish(int rollback) {
  if (skip) return OK;
  LOG("FINISH REMOVEFILE %s", path);
  if (!rollback) return backup_discard(path);
  // A backup this action did not make (a leftover, or Execute never got
  // here) is never put over the file.
  return backed_up_ ? backup_restore(path) : backup_leave(path);
}

int RemoveDirAction::Parse(char* line) {
  path = get_valid_path(&line, true);
  return path ? OK : ERR_PARSE;
}

int RemoveDirAction::Prepare() {
  if (access(path, F_OK) != 0) {
    skip = 1;
    progress_cost = 0;
    return OK;
  }
  LOG("PREPARE REMOVEDIR %s/", path);

  struct stat status;
  if (stat(path, &status) != 0) {
    LOG("failed to read directory status info: %s, err: %d", path, errno);
    return ERR_READ;
  }
  if (!S_ISDIR(status.st_mode)) {
    LOG("path present, but not a directory: %s", path);
    return ERR_FILE_OPERATION;
  }
  int rv = access(path, W_OK);
  if (rv != 0) {
    LOG("access failed: %d, %d", rv, errno);
    return ERR_WRITE;
  }
  return OK;
}

int RemoveDirAction::Execute() {
  if (skip) return OK;
  LOG("EXECUTE REMOVEDIR %s/", path);
  if (access(path, F_OK) != 0) {
    LOG("directory no longer exists; skipping");
    skip = 1;
  }
  return OK;
}

// A directory is never touched before Finish, so a rollback has nothing to
// undo; without one it goes now that the entries inside it are gone.
int RemoveDirAction::Finish(int rollback) {
  if (rollback || skip) return OK;
  LOG("FINISH REMOVEDIR %s/", path);
  if (access(path, F_OK) != 0) {
    LOG("directory no longer exists; skipping");
    return OK;
  }
  if (rmdir(path) != 0) {
    LOG("non-fatal error removing directory: %s/, rv: %d, err: %d", path, 0, errno);
  }
  return OK;
}
