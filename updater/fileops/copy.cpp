#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/errors.h"
#include "common/raii.h"
#include "common/update_log.h"
#include "updater/fileops.h"

namespace {

constexpr size_t kCopyBufferSize = 32768;

// FIFOs, sockets and device nodes are run-time artefacts of the
// application, and opening a FIFO would block the update for ever.
bool IsSpecialFile(mode_t mode) {
  return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

// Writes all `length` bytes, continuing after short writes. False when a
// write takes nothing.
bool WriteAll(const char* data, size_t length, FILE* file) {
  while (length > 0) {
    size_t written = fwrite(data, 1, length, file);
    if (written == 0) return false;
    data += written;
    length -= written;
  }
  return true;
}

// Copies the rest of `source` into `destination` through `buffer`.
int CopyContents(FILE* source, const char* path, FILE* destination, const char* destination_path,
                 char* buffer) {
  while (!feof(source)) {
    size_t read = fread(buffer, 1, kCopyBufferSize, source);
    if (ferror(source)) {
      LOG("ensure_copy: failed to read the file: %s, err: %d", path, errno);
      return ERR_READ;
    }
    if (!WriteAll(buffer, read, destination)) {
      LOG("ensure_copy: failed to write the file: %s, err: %d", destination_path, errno);
      return ERR_WRITE;
    }
  }
  return OK;
}

bool IsSkipPath(const char* path, SkipPaths skip_paths) {
  return skip_paths && (!strcasecmp(path, skip_paths[0]) || !strcasecmp(path, skip_paths[1]));
}

// Joins `directory` and `name`; false when the result would be cut, since a
// cut path names another file (or the directory itself, recursing for ever).
bool JoinPath(char (&out)[kPathBufferSize], const char* directory, const char* name) {
  if (snprintf(out, sizeof(out), "%s/%s", directory, name) < static_cast<int>(sizeof(out))) {
    return true;
  }
  LOG("ensure_copy_recursive: path too long: %s/%s", directory, name);
  return false;
}

// Copies every entry of the open directory `dir` at `path` into
// `destination`; the first failure ends the walk with its result.
int CopyEntries(DIR* dir, const char* path, const char* destination, SkipPaths skip_paths) {
  while (dirent* entry = readdir(dir)) {
    if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
    char child_source[kPathBufferSize];
    if (!JoinPath(child_source, path, entry->d_name)) return ERR_READ;
    if (IsSkipPath(child_source, skip_paths)) continue;
    char child_destination[kPathBufferSize];
    if (!JoinPath(child_destination, destination, entry->d_name)) return ERR_WRITE;
    int rv = ensure_copy_recursive(child_source, child_destination, skip_paths);
    if (rv != OK) return rv;
  }
  return OK;
}

}  // namespace

int ensure_copy(const char* path, const char* destination) {
  struct stat st;
  if (lstat(path, &st) != 0) {
    LOG("ensure_copy: failed to read file status info: %s, err: %d", path, errno);
    return ERR_READ;
  }
  if (S_ISLNK(st.st_mode)) return ensure_copy_symlink(path, destination);
  if (IsSpecialFile(st.st_mode)) {
    LOG("ensure_copy: skipping special file: %s", path);
    return OK;
  }

  UniqueFile source(ensure_open(path, "rb", st.st_mode));
  if (!source) {
    LOG("ensure_copy: failed to open the file for reading: %s, err: %d", path, errno);
    return ERR_READ;
  }
  UniqueFile target(ensure_open(destination, "wb", st.st_mode));
  if (!target) {
    LOG("ensure_copy: failed to open the file for writing: %s, err: %d", destination, errno);
    return ERR_WRITE;
  }
  UniqueMalloc<char> buffer(static_cast<char*>(malloc(kCopyBufferSize)));
  if (!buffer) return ERR_UPDATER_MEMORY;

  int rv = CopyContents(source.get(), path, target.get(), destination, buffer.get());
  if (rv != OK) return rv;

  rv = chmod(destination, st.st_mode);
  // Buffered data reaches the disk only now; a full disk must not pass for
  // a finished copy.
  if (fclose(target.release()) != 0) {
    LOG("ensure_copy: failed to write the file: %s, err: %d", destination, errno);
    return ERR_WRITE;
  }
  return rv;
}

int ensure_copy_recursive(const char* path, const char* destination, SkipPaths skip_paths) {
  struct stat st;
  int rv = lstat(path, &st);
  if (rv != 0) {
    LOG("ensure_copy_recursive: path doesn't exist: %s, rv: %d, err: %d", path, rv, errno);
    return ERR_READ;
  }
  if (S_ISLNK(st.st_mode)) return ensure_copy_symlink(path, destination);
  if (!S_ISDIR(st.st_mode)) return ensure_copy(path, destination);

  rv = mkdir(destination, st.st_mode);
  if (rv != 0 && errno != EEXIST) {
    LOG("ensure_copy_recursive: could not create destination directory: %s, rv: %d, err: %d",
        destination, rv, errno);
    return ERR_WRITE;
  }
  UniqueDir dir(opendir(path));
  if (!dir) {
    LOG("ensure_copy_recursive: path is not a directory: %s, rv: %d, err: %d", path, rv, errno);
    return ERR_READ;
  }
  return CopyEntries(dir.get(), path, destination, skip_paths);
}
