// SPDX-License-Identifier: MIT
// The actions for entries that are not regular files: symbolic links and
// empty directories. Both reuse the add's backup and rollback.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/errors.h"
#include "common/install_layout.h"
#include "common/tokenizer.h"
#include "common/update_log.h"
#include "updater/actions.h"
#include "updater/actions/manifest.h"
#include "updater/fileops.h"

namespace {

// Levels below the top of the installation of the directory that holds
// `path` ("a/b/link" -> 2).
int DepthOfParent(const char* path) {
  int depth = 0;
  for (const char* c = path; *c; ++c) depth += *c == '/';
  return depth;
}

bool IsDirectory(const char* path) {
  struct stat status;
  return lstat_beneath(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// The number of levels the real directory of `path` lies below the real
// working directory, or -1 when it lies outside it or cannot be resolved.
int RealDepthOfParent(const char* path) {
  char parent[kPathBufferSize];
  snprintf(parent, sizeof(parent), "%s", path);
  char* slash = strrchr(parent, '/');
  if (slash) {
    *slash = '\0';
  } else {
    snprintf(parent, sizeof(parent), ".");
  }
  char real_root[PATH_MAX];
  char real_parent[PATH_MAX];
  if (!realpath(".", real_root) || !realpath(parent, real_parent)) return -1;
  size_t root_length = strlen(real_root);
  if (!strcmp(real_root, "/")) root_length = 0;
  if (strncmp(real_parent, real_root, root_length) != 0) return -1;
  const char* rest = real_parent + root_length;
  if (*rest == '\0') return 0;
  if (*rest != '/') return -1;
  int depth = 0;
  for (const char* c = rest; *c; ++c) depth += *c == '/';
  return depth;
}

// "dir" -> "dir/": make_parents_beneath then makes the directory itself.
std::string AsParent(const char* path) { return std::string(path) + "/"; }

}  // namespace

bool LinkTargetStaysInside(const char* target, int depth) {
  if (!target || target[0] == '\0' || target[0] == '/') return false;
  const char* name = target;
  while (true) {
    const char* end = strchrnul(name, '/');
    size_t length = static_cast<size_t>(end - name);
    if (length == 2 && !strncmp(name, "..", 2)) {
      if (depth == 0) return false;
      depth--;
    } else if (length > 0 && !(length == 1 && name[0] == '.')) {
      depth++;
    }
    if (*end == '\0') return true;
    name = end + 1;
  }
}

int AddLinkAction::Parse(char* line) {
  path = get_valid_path(&line, false);
  if (!path) return ERR_PARSE;
  temporary_ = install_layout::TemporaryName(path);
  if (!line || !next_token("\"", &line)) {
    LOG("add-link: no target for the link: %s", path);
    return ERR_PARSE;
  }
  target = next_token("\"", &line);
  if (!target) {
    LOG("add-link: no target for the link: %s", path);
    return ERR_PARSE;
  }
  if (!LinkTargetStaysInside(target, DepthOfParent(path))) {
    LOG("add-link: the target must be relative and stay inside the installation: %s -> %s", path,
        target);
    return ERR_PARSE;
  }
  return OK;
}

int AddLinkAction::Prepare() {
  LOG("PREPARE ADDLINK %s -> %s", path, target);
  return OK;
}

int AddLinkAction::Execute() {
  LOG("EXECUTE ADDLINK %s -> %s", path, target);
  return ReplaceThroughTemporary();
}

int AddLinkAction::WriteEntry(int dir_fd, const char* leaf) {
  // The text said the target stays inside; a directory above the link that
  // is itself a link could still carry it out, so check where it really is.
  int depth = RealDepthOfParent(path);
  if (depth < 0 || !LinkTargetStaysInside(target, depth)) {
    LOG("add-link: the target would lead out of the installation: %s -> %s", path, target);
    return ERR_FILE_OPERATION;
  }
  if (symlinkat(target, dir_fd, leaf) != 0) {
    LOG("add-link: failed to create the link: %s, err: %d", path, errno);
    return ERR_WRITE;
  }
  return OK;
}

int AddLinkAction::Finish(int rollback) {
  LOG("FINISH ADDLINK %s", path);
  return AddAction::Finish(rollback);
}

int AddDirAction::Parse(char* line) {
  path = get_valid_path(&line, true);
  if (!path) return ERR_PARSE;
  if (path[0] == '\0') {
    LOG("add-dir: the installation itself is no directory to add");
    return ERR_PARSE;
  }
  return OK;
}

int AddDirAction::Prepare() {
  LOG("PREPARE ADDDIR %s/", path);
  idle_ = IsDirectory(path);
  if (idle_) progress_cost = 0;
  return OK;
}

int AddDirAction::Execute() {
  if (idle_ || IsDirectory(path)) return OK;
  LOG("EXECUTE ADDDIR %s/", path);
  return ReplaceEntry();
}

int AddDirAction::WriteEntry(int dir_fd, const char* leaf) {
  if (mkdirat(dir_fd, leaf, 0755) != 0) {
    LOG("add-dir: failed to create the directory: %s, err: %d", path, errno);
    return ERR_WRITE;
  }
  return OK;
}

int AddDirAction::Finish(int rollback) {
  LOG("FINISH ADDDIR %s/", path);
  int rv = idle_ ? OK : AddAction::Finish(rollback);
  if (rollback == 0 && !IsDirectory(path) && make_parents_beneath(AsParent(path).c_str()) != OK) {
    LOG("add-dir: failed to make the directory again: %s, err: %d", path, errno);
  }
  return rv;
}
