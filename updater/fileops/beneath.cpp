// SPDX-License-Identifier: MIT
// Resolution of an update's relative paths beneath the working directory
// (the apply-to directory): by the kernel (openat2 RESOLVE_BENEATH) where it
// has it, else by a walk of our own over O_NOFOLLOW opens.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/path_components.h"
#include "common/update_log.h"
#include "updater/fileops.h"

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

bool g_own_walk_only = false;
bool g_kernel_lacks_openat2 = false;

long OpenAt2(const char* path, int flags) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  // EAGAIN: a rename raced with a ".." step; the kernel asks for a retry.
  int attempts = 0;
  do {
    fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof(how));
  } while (fd < 0 && errno == EAGAIN && ++attempts < 8);
  return fd;
}

// The components of `text` in order ("" and "." left out).
void PushComponents(const std::string& text, std::deque<std::string>* pending, bool at_front) {
  const std::vector<std::string> parts = PathComponents(text);
  if (at_front) {
    pending->insert(pending->begin(), parts.begin(), parts.end());
  } else {
    pending->insert(pending->end(), parts.begin(), parts.end());
  }
}

// The walk of our own: one O_NOFOLLOW open per component from a descriptor
// of the working directory. A link's target is put in place of the link and
// walked the same way, so ".." in it may climb the directories entered so
// far but never above the start; an absolute target leads out by
// definition. The directories entered are kept open, so ".." is the
// directory the walk came from, not whatever a name now points at.
int OwnWalk(const char* path, int flags) {
  if (path[0] == '/') {
    errno = EXDEV;
    return -1;
  }
  UniqueFd root(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return -1;
  std::vector<UniqueFd> entered;
  std::deque<std::string> pending;
  PushComponents(path, &pending, false);
  int links = 0;
  while (!pending.empty()) {
    std::string name = pending.front();
    pending.pop_front();
    int here = entered.empty() ? root.get() : entered.back().get();
    if (name == "..") {
      if (entered.empty()) {
        errno = EXDEV;
        return -1;
      }
      entered.pop_back();
      continue;
    }
    UniqueFd next(openat(here, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (!next || fstat(next.get(), &status) != 0) return -1;
    if (S_ISLNK(status.st_mode)) {
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return -1;
      }
      char target[PATH_MAX];
      ssize_t length = readlinkat(next.get(), "", target, sizeof(target) - 1);
      if (length < 0) return -1;
      target[length] = '\0';
      if (target[0] == '/') {
        errno = EXDEV;
        return -1;
      }
      PushComponents(target, &pending, true);
      continue;
    }
    if (pending.empty()) {
      // The last component, opened as asked; O_NOFOLLOW makes a link that
      // replaced it since the check fail instead of being followed.
      return openat(here, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    }
    if (!S_ISDIR(status.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    entered.push_back(std::move(next));
  }
  // Nothing left after "." and ".." steps: the directory the walk is in.
  return openat(entered.empty() ? root.get() : entered.back().get(), ".", flags | O_CLOEXEC);
}

// The parent part of `path` ("" when it has none) and its last component.
void SplitPath(const char* path, std::string* parent, const char** leaf) {
  const char* slash = strrchr(path, '/');
  if (!slash) {
    parent->clear();
    *leaf = path;
    return;
  }
  parent->assign(path, static_cast<size_t>(slash - path));
  *leaf = slash + 1;
}

void LogUnresolved(const char* who, const char* path) {
  if (errno == EXDEV) {
    LOG("%s: path leads outside the installation: %s", who, path);
  } else {
    LOG("%s: failed to resolve path: %s, err: %d", who, path, errno);
  }
}

}  // namespace

int open_beneath(const char* path, int flags) {
  if (!g_own_walk_only && !g_kernel_lacks_openat2) {
    long fd = OpenAt2(path, flags);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    g_kernel_lacks_openat2 = true;
  }
  return OwnWalk(path, flags);
}

void use_own_beneath_walk(bool own_walk_only) { g_own_walk_only = own_walk_only; }

int BeneathParent::Resolve(const char* path) {
  if (path[0] == '/') {  // "/name" has no parent part to refuse
    errno = EXDEV;
    return -1;
  }
  std::string parent;
  SplitPath(path, &parent, &leaf_);
  dir_.reset();
  if (parent.empty()) return 0;  // the working directory itself
  dir_.reset(open_beneath(parent.c_str(), O_PATH | O_DIRECTORY));
  return dir_ ? 0 : -1;
}

int lstat_beneath(const char* path, struct stat* status) {
  BeneathParent parent;
  if (parent.Resolve(path) != 0) return -1;
  return fstatat(parent.fd(), parent.leaf(), status, AT_SYMLINK_NOFOLLOW);
}

int make_parents_beneath(const char* path) {
  for (const char* slash = strchr(path, '/'); slash; slash = strchr(slash + 1, '/')) {
    std::string dir(path, static_cast<size_t>(slash - path));
    if (dir.empty()) continue;
    BeneathParent parent;
    if (parent.Resolve(dir.c_str()) != 0) {
      LogUnresolved("ensure_parent_dir", dir.c_str());
      return ERR_WRITE;
    }
    if (mkdirat(parent.fd(), parent.leaf(), 0755) != 0 && errno != EEXIST) {
      LOG("ensure_parent_dir: failed to create directory: %s, err: %d", dir.c_str(), errno);
      return ERR_WRITE;
    }
  }
  return OK;
}

int remove_beneath(const char* path) {
  BeneathParent parent;
  struct stat status;
  if (parent.Resolve(path) != 0 ||
      fstatat(parent.fd(), parent.leaf(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    LOG("ensure_remove: failed to remove file: %s, rv: %d, err: %d", path, -1, errno);
    return -1;
  }
  // Removing an entry needs write permission on its directory, not on the
  // entry: nothing here changes a mode, so no link's target is ever touched.
  int rv = unlinkat(parent.fd(), parent.leaf(), S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0);
  if (rv != 0) LOG("ensure_remove: failed to remove file: %s, rv: %d, err: %d", path, rv, errno);
  return rv;
}

namespace {

// Removes everything in the open directory `dir` (taken over) below `path`.
int RemoveContentsAt(int dir, const std::string& path) {
  DIR* listing = fdopendir(dir);
  if (!listing) {
    close(dir);
    LOG("ensure_remove_recursive: failed to open: %s, err: %d", path.c_str(), errno);
    return -1;
  }
  UniqueDir owned(listing);
  while (true) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (!entry) break;
    const char* name = entry->d_name;
    if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
    const std::string child = path + "/" + name;
    struct stat status;
    if (fstatat(dirfd(listing), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      LOG("ensure_remove_recursive: failed to read: %s, err: %d", child.c_str(), errno);
      return -1;
    }
    if (S_ISDIR(status.st_mode)) {
      int sub = openat(dirfd(listing), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 || RemoveContentsAt(sub, child) != 0) {
        if (sub < 0)
          LOG("ensure_remove_recursive: failed to open: %s, err: %d", child.c_str(), errno);
        return -1;
      }
    }
    if (unlinkat(dirfd(listing), name, S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) != 0) {
      LOG("ensure_remove_recursive: failed to remove: %s, err: %d", child.c_str(), errno);
      return -1;
    }
  }
  // A failed read would otherwise look like the end of the listing.
  if (errno != 0) {
    LOG("ensure_remove_recursive: failed to read: %s, err: %d", path.c_str(), errno);
    return -1;
  }
  return 0;
}

}  // namespace

int remove_tree_beneath(const char* path) {
  BeneathParent parent;
  struct stat status;
  if (parent.Resolve(path) != 0 ||
      fstatat(parent.fd(), parent.leaf(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    LOG("ensure_remove_recursive: failed to read: %s, err: %d", path, errno);
    return -1;
  }
  if (!S_ISDIR(status.st_mode)) return remove_beneath(path);
  int dir = openat(parent.fd(), parent.leaf(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    LOG("ensure_remove_recursive: failed to open: %s, err: %d", path, errno);
    return -1;
  }
  if (RemoveContentsAt(dir, path) != 0) return -1;
  if (unlinkat(parent.fd(), parent.leaf(), AT_REMOVEDIR) != 0) {
    LOG("ensure_remove_recursive: failed to remove: %s, err: %d", path, errno);
    return -1;
  }
  return 0;
}

int rmdir_beneath(const char* path) {
  BeneathParent parent;
  if (parent.Resolve(path) != 0) return -1;
  return unlinkat(parent.fd(), parent.leaf(), AT_REMOVEDIR);
}

int rename_beneath(const char* source, const char* destination) {
  if (make_parents_beneath(destination) != OK) return ERR_WRITE;

  BeneathParent from;
  struct stat status;
  if (from.Resolve(source) != 0 ||
      fstatat(from.fd(), from.leaf(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    LOG("rename_file: failed to read file status info: %s, err: %d", source, errno);
    return ERR_READ;
  }
  if (S_ISDIR(status.st_mode)) LOG("rename_file: proceeding to rename the directory");

  BeneathParent to;
  if (to.Resolve(destination) != 0) {
    LogUnresolved("rename_file", destination);
    return ERR_WRITE;
  }
  // A file or link over a file or link replaces it in one step, so that the
  // destination is never missing; anything else is removed first.
  struct stat existing;
  bool exists = fstatat(to.fd(), to.leaf(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  // Two names of one file: a rename would keep both.
  if (exists && existing.st_dev == status.st_dev && existing.st_ino == status.st_ino &&
      !S_ISDIR(status.st_mode)) {
    if (unlinkat(from.fd(), from.leaf(), 0) == 0) return OK;
    LOG("rename_file: failed to rename file - src: %s, dst:%s, err: %d", source, destination,
        errno);
    return ERR_WRITE;
  }
  if (exists && !S_ISDIR(status.st_mode) && !S_ISDIR(existing.st_mode) &&
      renameat(from.fd(), from.leaf(), to.fd(), to.leaf()) == 0) {
    return OK;
  }
  if (exists && remove_beneath(destination) != 0) {
    LOG("rename_file: destination file exists and could not be removed: %s", destination);
    return ERR_WRITE;
  }
  if (renameat(from.fd(), from.leaf(), to.fd(), to.leaf()) != 0) {
    LOG("rename_file: failed to rename file - src: %s, dst:%s, err: %d", source, destination,
        errno);
    return ERR_WRITE;
  }
  return OK;
}

void log_unresolved(const char* who, const char* path) { LogUnresolved(who, path); }
