// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "archive/archive_extractor.h"
#include "common/dir_files.h"
#include "common/disk_space.h"
#include "common/errors.h"
#include "common/raii.h"
#include "common/tokenizer.h"
#include "common/update_log.h"
#include "updater/actions.h"
#include "updater/actions/manifest.h"
#include "updater/fileops.h"
#include "zdelta/apply.h"
#include "zdelta/crc32.h"
#include "zdelta/zdelta10.h"

namespace {

// "<n>.patch": the patch file's name in the update directory.
void PatchFileName(int index, char (&name)[32]) { snprintf(name, sizeof(name), "%d.patch", index); }

// Watches a patch item while it is extracted: once its header is in, the
// item may hold no more than the header declares (header, control, diff
// and extra blocks), so an item that decompresses to more is refused as
// soon as it passes that size, not after it has filled the disk.
class PatchSizeGuard {
 public:
  explicit PatchSizeGuard(const char* item) : item_(item) {}

  int operator()(const unsigned char* bytes, size_t count) {
    if (seen_ < kPatchHeaderSize) {
      memcpy(header_ + seen_, bytes, std::min(count, kPatchHeaderSize - seen_));
    }
    seen_ += count;
    if (!limit_ && seen_ >= kPatchHeaderSize) {
      PatchHeader header;
      // The size check of the parse is the final one; here only the limit counts.
      parse_patch_header(header_, 0, &header);
      limit_ = uint64_t{kPatchHeaderSize} + header.control_length + header.diff_length +
               header.extra_length;
    }
    if (limit_ && seen_ > limit_) {
      LOG("patch item larger than its header allows: %s, allowed: %llu", item_,
          static_cast<unsigned long long>(limit_));
      return ERR_PATCH_FORMAT;
    }
    return OK;
  }

 private:
  const char* item_;
  unsigned char header_[kPatchHeaderSize] = {};
  size_t seen_ = 0;
  uint64_t limit_ = 0;
};

}  // namespace

PatchAction::~PatchAction() {
  if (!temp_patch_path.empty()) remove(temp_patch_path.c_str());
}

int PatchAction::Parse(char* line) {
  patch_item = next_token("\"", &line);
  if (!patch_item) return ERR_PARSE;
  if (!next_token("\"", &line)) return ERR_PARSE;
  path = get_valid_path(&line, false);
  return path ? OK : ERR_PARSE;
}

int PatchAction::Prepare() {
  LOG("PREPARE PATCH %s", path);
  patch_index = context->patch_counter++;
  char name[32];
  PatchFileName(patch_index, name);
  temp_patch_path = context->update_dir + "/" + name;

  // A new file of ours, never one that a link in the update directory names.
  UniqueFd dir_fd = OpenDirectory(context->update_dir.c_str());
  UniqueFd fd = dir_fd ? CreateFreshFile(dir_fd.get(), name, 0666) : UniqueFd();
  if (!fd || fstat(fd.get(), &patch_file_status_) != 0) {
    LOG("unable to create the patch file: %s, err: %d", temp_patch_path.c_str(), errno);
    return ERR_WRITE;
  }
  UniqueFile patch_file(fdopen(fd.get(), "wb"));
  if (!patch_file) return ERR_WRITE;
  fd.release();
  PatchSizeGuard guard(patch_item);
  return context->archive->ExtractFileToStream(patch_item, patch_file.get(),
                                               temp_patch_path.c_str(), std::ref(guard));
}

int PatchAction::Execute() {
  LOG("EXECUTE PATCH %s", path);
  UniqueFile patch_file = OpenPatchFile();
  if (!patch_file) return ERR_READ;
  int rv = read_patch_header(patch_file.get(), &header);
  if (rv != OK) return rv;

  struct stat old_status;
  {
    // Read through a link only where it stays inside the installation.
    UniqueFd old_fd(open_beneath(path, O_RDONLY));
    UniqueFile old_file(old_fd ? fdopen(old_fd.get(), "rb") : nullptr);
    if (!old_file) {
      if (errno == EXDEV) log_unresolved("patch", path);
      LOG("unable to open destination file: %s, err: %d", path, errno);
      return ERR_READ;
    }
    old_fd.release();
    if (fstat(fileno(old_file.get()), &old_status) != 0) {
      LOG("failed to read file status info: %s, err: %d", path, errno);
      return ERR_READ;
    }
    rv = LoadSourceFile(old_file.get());
  }
  if (rv != OK) {
    LOG("LoadSourceFile failed");
    return rv;
  }

  rv = backup_create(path);
  if (rv != OK) return rv;
  backed_up_ = true;

  rv = ApplyToBackedUpFile(patch_file.get(), old_status);
  // The patch and the source bytes are spent whatever the outcome.
  patch_file.reset();
  remove(temp_patch_path.c_str());
  temp_patch_path.clear();
  source_buffer.reset();
  return rv;
}

UniqueFile PatchAction::OpenPatchFile() {
  char name[32];
  PatchFileName(patch_index, name);
  // Only the file that Prepare wrote: one swapped in since (a link to a file
  // the user may not read, say) must not be applied, nor its bytes logged.
  UniqueFd dir_fd = OpenDirectory(context->update_dir.c_str());
  UniqueFd fd = dir_fd ? OpenForReading(dir_fd.get(), name, &patch_file_status_) : UniqueFd();
  UniqueFile file(fd ? fdopen(fd.get(), "rb") : nullptr);
  if (!file) {
    LOG("unable to open the patch file: %s, err: %d", temp_patch_path.c_str(), errno);
    return nullptr;
  }
  fd.release();
  return file;
}

// Writes the new file at `path` (the old one is at its backup name by now)
// with the old file's mode: created afresh beside the backup, never through
// a link, after checking that its declared length fits on the disk.
int PatchAction::ApplyToBackedUpFile(FILE* patch_file, const struct stat& old_status) {
  BeneathParent parent;
  if (parent.Resolve(path) != 0) {
    log_unresolved("patch", path);
    return ERR_WRITE;
  }
  mode_t mode = old_status.st_mode & 07777;
  UniqueFd fd(
      openat(parent.fd(), parent.leaf(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  // The mode is set whole: the umask must not take bits the old file had.
  if (!fd || fchmod(fd.get(), mode) != 0) {
    LOG("unable to create new file: %s, err: %d", path, errno);
    return ERR_WRITE;
  }
  int rv = check_disk_space(fd.get(), path, header.new_length);
  if (rv != OK) return rv;
  UniqueFile new_file(fdopen(fd.get(), "wb+"));
  if (!new_file) {
    LOG("unable to create new file: %s, err: %d", path, errno);
    return ERR_WRITE;
  }
  fd.release();
  posix_fallocate(fileno(new_file.get()), 0, header.new_length);
  rv = apply_patch(&header, patch_file, source_buffer.get(), new_file.get());
  // Buffered output reaches the file only at the close: a write error there
  // leaves the file short, which must fail the action like any other.
  if (fclose(new_file.release()) != 0 && rv == OK) {
    LOG("unable to write new file: %s, err: %d", path, errno);
    rv = ERR_WRITE;
  }
  return rv;
}

int PatchAction::LoadSourceFile(FILE* stream) {
  struct stat status;
  if (fstat(fileno(stream), &status) != 0) {
    LOG("LoadSourceFile: unable to stat destination file: %s, err: %d", path, errno);
    return ERR_READ;
  }
  uint32_t size32 = static_cast<uint32_t>(status.st_size);
  if (size32 != header.source_length) {
    LOG("LoadSourceFile: destination file size %d does not match expected size %d",
        static_cast<int>(size32), static_cast<int>(header.source_length));
    return ERR_FILE_OPERATION;
  }

  size_t size = static_cast<size_t>(status.st_size);
  // malloc(0) may give null; an empty source is still a valid one.
  UniqueMalloc<unsigned char> buffer(static_cast<unsigned char*>(malloc(size ? size : 1)));
  if (!buffer) return ERR_UPDATER_MEMORY;

  size_t done = 0;
  while (done < size) {
    size_t remaining = size - done;
    size_t got = fread(buffer.get() + done, 1, remaining, stream);
    if (got < remaining) {
      LOG("LoadSourceFile: error reading destination file: %s", path);
      return ERR_READ;
    }
    done += got;
  }

  uint32_t crc = crc32_bzip2(buffer.get(), header.source_length);
  if (crc != header.source_crc32) {
    LOG("LoadSourceFile: destination file crc %d does not match expected crc %d",
        static_cast<int>(crc), static_cast<int>(header.source_crc32));
    return ERR_CRC_MISMATCH;
  }
  source_buffer = std::move(buffer);
  return OK;
}

int PatchAction::Finish(int rollback) {
  LOG("FINISH PATCH %s", path);
  if (!rollback) return backup_discard(path);
  return backed_up_ ? backup_restore(path) : backup_leave(path);
}

int PatchIfAction::Parse(char* line) {
  test_path = get_valid_path(&line, false);
  if (!test_path) return ERR_PARSE;
  if (!next_token("\"", &line)) return ERR_PARSE;
  return PatchAction::Parse(line);
}

int PatchIfAction::Prepare() {
  if (access(test_path, F_OK) != 0) {
    test_path = nullptr;
    return OK;
  }
  return PatchAction::Prepare();
}

int PatchIfAction::Execute() { return test_path ? PatchAction::Execute() : OK; }

int PatchIfAction::Finish(int rollback) { return test_path ? PatchAction::Finish(rollback) : OK; }
