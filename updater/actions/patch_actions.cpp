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
#include <utility>

#include "archive/archive_extractor.h"
#include "common/big_endian.h"
#include "common/dir_files.h"
#include "common/disk_space.h"
#include "common/errors.h"
#include "common/install_layout.h"
#include "common/raii.h"
#include "common/tokenizer.h"
#include "common/update_log.h"
#include "updater/actions.h"
#include "updater/actions/manifest.h"
#include "updater/fileops.h"
#include "zdelta/apply.h"
#include "zdelta/crc32.h"
#include "zdelta/exe/exe_patch.h"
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
    if (seen_ < sizeof header_) {
      memcpy(header_ + seen_, bytes, std::min(count, sizeof header_ - seen_));
    }
    seen_ += count;
    // A ZDELTX10 header says how many segments follow its fixed part.
    const bool exe_form = seen_ >= 8 && is_exe_patch_tag(header_);
    const size_t fixed = exe_form ? kExePatchFixedSize : kPatchHeaderSize;
    if (!limit_ && seen_ >= fixed) {
      PatchHeader header;
      // The size check of the parse is the final one; here only the limit
      // counts, so its result is discarded.
      (void)parse_patch_header(header_, 0, &header);
      const uint64_t segments = exe_form ? big_endian::GetU32(header_ + 40) : 0;
      limit_ = fixed + segments * kExePatchSegmentSize + header.control_length +
               header.diff_length + header.extra_length;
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
  unsigned char header_[kExePatchFixedSize] = {};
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
  if (!path) return ERR_PARSE;
  temporary_ = install_layout::TemporaryName(path);
  return OK;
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
  if (!staged_) {
    int rv = WriteTemporary();
    // The new file reaches the disk before it takes the old one's place.
    if (rv == OK && flush_file_system(".") != 0) rv = ERR_WRITE;
    if (rv != OK) {
      // Spent: a failure here is final.
      if (!temp_patch_path.empty()) remove(temp_patch_path.c_str());
      temp_patch_path.clear();
      return rv;
    }
  }
  return replace_keeping_backup(temporary_.c_str(), path, &backed_up_);
}

bool PatchAction::Stage() {
  staged_ = WriteTemporary() == OK;
  if (!staged_) RemoveTemporary();
  return staged_;
}

void PatchAction::RemoveTemporary() {
  struct stat status;
  if (temporary_.empty() || lstat_beneath(temporary_.c_str(), &status) != 0) return;
  // Best effort: remove_beneath logs a failure, and a leftover temporary
  // name is only clutter that the next update replaces.
  if (!S_ISDIR(status.st_mode)) static_cast<void>(remove_beneath(temporary_.c_str()));
}

int PatchAction::WriteTemporary() {
  UniqueFile patch_file = OpenPatchFile();
  if (!patch_file) return ERR_READ;
  int rv = ReadHeader(patch_file.get());
  if (rv != OK) return rv;

  struct stat old_status;
  {
    // Read through a link only where it stays inside the installation.
    UniqueFd old_fd(open_beneath(path, O_RDONLY));
    if (!old_fd) {
      if (errno == EXDEV) log_unresolved("patch", path);
      LOG("unable to open destination file: %s, err: %d", path, errno);
      return ERR_READ;
    }
    if (fstat(old_fd.get(), &old_status) != 0) {
      LOG("failed to read file status info: %s, err: %d", path, errno);
      return ERR_READ;
    }
    rv = LoadSourceFile(std::move(old_fd));
  }
  if (rv != OK) {
    LOG("LoadSourceFile failed");
    return rv;
  }

  BeneathParent parent;
  if (parent.Resolve(temporary_.c_str()) != 0) {
    log_unresolved("patch", path);
    return ERR_WRITE;
  }
  // The name is the updater's own: whatever an unrecovered run left there goes.
  if (unlinkat(parent.fd(), parent.leaf(), 0) != 0 && errno != ENOENT) {
    LOG("patch: failed to remove a leftover: %s, err: %d", temporary_.c_str(), errno);
    return ERR_WRITE;
  }
  rv = ApplyToNewFile(parent.fd(), parent.leaf(), patch_file.get(), old_status);
  // The old file's descriptor is spent whatever the outcome.
  source_file.reset();
  if (rv != OK) return rv;
  // The patch is spent once the new file is whole.
  patch_file.reset();
  remove(temp_patch_path.c_str());
  temp_patch_path.clear();
  return OK;
}

// Either form, told apart by the tag.
int PatchAction::ReadHeader(FILE* patch_file) {
  unsigned char tag[sizeof header.tag];
  if (fread(tag, 1, sizeof tag, patch_file) != sizeof tag || fseek(patch_file, 0, SEEK_SET) != 0)
    return ERR_READ;
  exe_form = is_exe_patch_tag(tag);
  if (!exe_form) return read_patch_header(patch_file, &header);
  int rv = read_exe_patch_header(patch_file, &exe_header);
  header = exe_header.base;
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

// Writes the new file `leaf` in `dir_fd` with the old file's mode: created
// afresh, never through a link, after checking that its declared length
// fits on the disk.
int PatchAction::ApplyToNewFile(int dir_fd, const char* leaf, FILE* patch_file,
                                const struct stat& old_status) {
  mode_t mode = old_status.st_mode & 07777;
  UniqueFd fd(openat(dir_fd, leaf, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  // The mode is set whole: the umask must not take bits the old file had.
  if (!fd || fchmod(fd.get(), mode) != 0) {
    LOG("unable to create new file: %s, err: %d", path, errno);
    return ERR_WRITE;
  }
  int rv = check_disk_space(fd.get(), path, header.new_length);
  if (rv != OK) return rv;
  posix_fallocate(fd.get(), 0, header.new_length);
  // Bounded memory whatever the size: the old file is read where the patch
  // needs it and the new one written as it is made; ZDELTX10 adds its table
  // of references and projects the old file as it reads it.
  rv = exe_form ? apply_exe_patch_fd(exe_header, fileno(patch_file), source_file.get(), fd.get())
                : apply_patch_fd(header, fileno(patch_file), source_file.get(), fd.get());
  // Some file systems report a failed write only at the close; it must fail
  // the action like any other.
  if (close(fd.release()) != 0 && rv == OK) {
    LOG("unable to write new file: %s, err: %d", path, errno);
    rv = ERR_WRITE;
  }
  return rv;
}

int PatchAction::LoadSourceFile(UniqueFd fd) {
  struct stat status;
  if (fstat(fd.get(), &status) != 0) {
    LOG("LoadSourceFile: unable to stat destination file: %s, err: %d", path, errno);
    return ERR_READ;
  }
  // The whole size counts: a file of 4 GiB and a few bytes is not the
  // few-byte file the header names.
  if (static_cast<uint64_t>(status.st_size) != header.source_length) {
    LOG("LoadSourceFile: destination file size %lld does not match expected size %d",
        static_cast<long long>(status.st_size), static_cast<int>(header.source_length));
    return ERR_FILE_OPERATION;
  }

  uint32_t crc = 0;
  int rv = crc32_bzip2_file(fd.get(), header.source_length, &crc);
  if (rv == ERR_READ) {
    LOG("LoadSourceFile: error reading destination file: %s", path);
    return ERR_READ;
  }
  if (rv != OK) return rv;
  if (crc != header.source_crc32) {
    LOG("LoadSourceFile: destination file crc %d does not match expected crc %d",
        static_cast<int>(crc), static_cast<int>(header.source_crc32));
    return ERR_CRC_MISMATCH;
  }
  source_file = std::move(fd);
  return OK;
}

int PatchAction::Finish(int rollback) {
  LOG("FINISH PATCH %s", path);
  RemoveTemporary();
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
