// SPDX-License-Identifier: MIT
#include "tools/kab/dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/raii.h"

namespace {

constexpr size_t kCopyBufferSize = 4096;

void ReportWithErrno(const char* message, const char* path) {
  // fputs may change errno, so it is saved and restored for perror, which then prints the path and
  // the cause of the original failure.
  int error = errno;
  fputs(message, stderr);
  errno = error;
  perror(path);
}

// Writes one item's data to a new file of its name, below the current
// directory.
int DumpItem(KabArchive* archive, const KabItem* item) {
  if (!kab_is_safe_name(item->name)) return -1;
  std::string parents = item->name;
  // A copy, because create_parent_dirs edits its text while it recurses.
  create_parent_dirs(parents.data());
  UniqueFd fd(creat(item->name, item->flags & 0777));
  if (!fd) {
    ReportWithErrno("ERROR: could not create file in kab_test_callback()\n", item->name);
    return -1;
  }
  UniqueFile out(fdopen(fd.get(), "wb"));
  if (!out) return -1;
  // Once fdopen succeeds, the FILE owns the descriptor, so UniqueFd gives it up and it is not
  // closed twice; if fdopen fails, UniqueFd still closes it.
  fd.release();
  char buffer[kCopyBufferSize];
  int32_t offset = 0;
  int n = 0;
  // The loop ends on the first result that is not positive; only 0 then counts as success below.
  while ((n = kab_read(archive, item, offset, buffer, sizeof(buffer))) > 0) {
    if (fwrite(buffer, 1, static_cast<size_t>(n), out.get()) != static_cast<size_t>(n)) return -1;
    offset += n;
  }
  // Closing flushes buffered data, so a failing fclose means the file may be incomplete.
  if (fclose(out.release()) != 0) return -1;
  return n == 0 ? 0 : -1;
}

}  // namespace

int kab_dump_items(const char* path) {
  KabArchive* archive = kab_open(path);
  if (!archive) return -1;
  int rv = kab_enum_items(archive, kab_test_callback, nullptr);
  kab_close(archive);
  return rv;
}

int kab_test_callback(KabArchive* archive, const KabItem* item, void* /*data*/) {
  return DumpItem(archive, item);
}

int create_parent_dirs(char* path) {
  char* slash = strrchr(path, '/');
  if (!slash) return 0;
  *slash = '\0';
  // Recursing before mkdir makes the outermost directory first: for "a/b/c.txt" it makes "a", then
  // "a/b".
  create_parent_dirs(path);
  mkdir(path, 0755);  // an existing directory is fine
  *slash = '/';
  return 0;
}
