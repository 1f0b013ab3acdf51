// SPDX-License-Identifier: MIT
#include "tools/mkupdate/patch_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "archive/item_decoder.h"
#include "common/errors.h"
#include "common/raii.h"
#include "tools/mkupdate/delta.h"
#include "tools/mkupdate/files.h"
#include "tools/mkupdate/item_stream.h"
#include "tools/mkupdate/mapped_file.h"
#include "zdelta/apply.h"
#include "zdelta/crc32.h"
#include "zdelta/exe/exe_patch.h"
#include "zdelta/output_writer.h"
#include "zdelta/positioned_reader.h"
#include "zdelta/zdelta10.h"

namespace mkupdate {

bool DiffFiles(const std::string& old_path, const std::string& new_path,
               const std::string& patch_path, bool compress, ItemCodec codec, std::string* error,
               PatchForms forms) {
  MappedFile old_file, new_file;
  std::vector<unsigned char> patch;
  // The || stops at the first failure, so when old_path cannot be read, new_path is never opened
  // and `error` holds old_path's message.
  if (!old_file.Open(old_path, error) || !new_file.Open(new_path, error)) return false;
  // kZdeltx10Only goes to MakeExePatch; the other two forms go to MakePatch, whose last flag is
  // true only for kSmaller.
  const bool made =
      forms == PatchForms::kZdeltx10Only
          ? MakeExePatch(old_file.bytes(), new_file.bytes(), compress, &patch, error, codec)
          : MakePatch(old_file.bytes(), new_file.bytes(), compress, &patch, error, codec,
                      forms == PatchForms::kSmaller);
  // The builder's own message is kept, with the two paths put in front of it.
  if (!made) {
    *error = "cannot diff " + old_path + " and " + new_path + ": " + *error;
    return false;
  }
  return WriteFileReplacing(patch_path, patch, error);
}

namespace {

// An unnamed file beside `near` (in its directory), gone when closed: the
// decompressed patch, kept on disk rather than in memory.
UniqueFd AnonymousFileBeside(const std::string& near) {
  std::string dir = std::filesystem::path(near).parent_path().string();
  // A bare name such as "out.bin" has an empty parent, so "." keeps the file in the working
  // directory.
  if (dir.empty()) dir = ".";
  UniqueFd fd(open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  // File systems without unnamed files: a named one, unlinked at once.
  std::string name = dir + "/.mkupdate-patch-XXXXXX";
  // mkostemp rewrites the XXXXXX in name's buffer in place, so the unlink below removes the file
  // just made and leaves only the descriptor.
  fd.reset(mkostemp(name.data(), O_CLOEXEC));
  if (fd) unlink(name.c_str());
  return fd;
}

// Decodes the compressed patch of `size` bytes at `in` into `out`, reading
// and writing through small buffers. False when the data is damaged, cut
// short or followed by other bytes, or a read or write fails.
bool DecodeFileTo(int in, uint64_t size, int out) {
  // The input buffer holds at most 1 MiB, or the whole patch when it is smaller: a 1.5 MiB patch
  // is read as 1 MiB, then 0.5 MiB.
  std::vector<unsigned char> input(std::min<uint64_t>(size, 1 << 20));
  std::vector<unsigned char> output(256 << 10);
  // The decoder is made from the first chunk, so that chunk must arrive whole; a short read means
  // a cut file.
  ssize_t head = pread_full(in, input.data(), input.size(), 0);
  if (head != static_cast<ssize_t>(input.size())) return false;
  std::unique_ptr<ItemDecoder> decoder = MakeItemDecoder(input.data(), input.size());
  OutputWriter writer(out);
  if (!decoder || !writer.ok()) return false;
  const unsigned char* next = input.data();
  size_t available = input.size();
  // taken counts patch bytes read so far and is the offset of the next pread.
  uint64_t taken = input.size();
  while (true) {
    // The buffer is refilled only once the decoder has used all of it. In the 1.5 MiB example,
    // want = min(1 MiB, 0.5 MiB), and taken then reaches size.
    if (available == 0 && taken < size) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(input.size(), size - taken));
      if (pread_full(in, input.data(), want, taken) != static_cast<ssize_t>(want)) return false;
      next = input.data();
      available = want;
      taken += want;
    }
    // ends tells the decoder that no input follows what it now holds.
    const bool ends = taken == size;
    size_t produced = 0;
    const ItemDecoder::Status status =
        decoder->Decode(&next, &available, ends, output.data(), output.size(), &produced);
    if (status == ItemDecoder::Status::kError) return false;
    if (produced > 0 && writer.Append(output.data(), produced) != OK) return false;
    // At the stream's end every input byte must have been used, so bytes after the stream fail the
    // decode.
    if (status == ItemDecoder::Status::kEnd) return ends && available == 0 && writer.Flush() == OK;
    // After GrantMemory, the same call is repeated with next and available where the decoder left
    // them.
    if (status == ItemDecoder::Status::kNeedsMemory) {
      decoder->GrantMemory();
      continue;
    }
    // When all input is used and nothing is produced, the stream is cut short; without this check
    // the loop would never end.
    if (ends && available == 0 && produced == 0) return false;
  }
}

}  // namespace

bool ApplyPatchFile(const std::string& old_path, const std::string& patch_path,
                    const std::string& new_path, std::string* error) {
  // Both files are read through pread and the new one written as it is
  // made, so a file of any size takes a few MiB.
  UniqueFd old_fd(open(old_path.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd patch_fd(open(patch_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat old_status, patch_status;
  if (!old_fd || fstat(old_fd.get(), &old_status) != 0) {
    *error = SystemError("cannot read", old_path);
    return false;
  }
  if (!patch_fd || fstat(patch_fd.get(), &patch_status) != 0) {
    *error = SystemError("cannot read", patch_path);
    return false;
  }
  unsigned char head[kPatchHeaderSize];
  // A patch shorter than the header gives a small non-negative head_size. Only a negative value is
  // a read error; short heads fail validation below.
  ssize_t head_size = pread_full(patch_fd.get(), head, sizeof head, 0);
  if (head_size < 0) {
    *error = SystemError("cannot read", patch_path);
    return false;
  }
  if (LooksCompressed({head, static_cast<size_t>(head_size)})) {
    // The decoded patch goes to disk beside new_path, so its size is not bounded by memory.
    UniqueFd plain = AnonymousFileBeside(new_path);
    if (!plain) {
      *error = SystemError("cannot write", new_path);
      return false;
    }
    if (!DecodeFileTo(patch_fd.get(), static_cast<uint64_t>(patch_status.st_size), plain.get())) {
      *error = patch_path + ": damaged compressed data";
      return false;
    }
    // The move closes the compressed patch's descriptor. From here on, the stat, the head and the
    // apply all read the decoded file from offset 0.
    patch_fd = std::move(plain);
    if (fstat(patch_fd.get(), &patch_status) != 0) {
      *error = SystemError("cannot read", patch_path);
      return false;
    }
    head_size = pread_full(patch_fd.get(), head, sizeof head, 0);
  }
  PatchHeader header;
  ExePatchHeader exe_header;
  // The exe form needs a full head carrying its tag, and it reads its own header from the
  // descriptor. The other form is parsed from head against the patch's total size.
  const bool exe_form =
      head_size == static_cast<ssize_t>(kPatchHeaderSize) && is_exe_patch_tag(head);
  const bool valid = exe_form
                         ? read_exe_patch_header_fd(patch_fd.get(), &exe_header) == OK
                         : head_size == static_cast<ssize_t>(kPatchHeaderSize) &&
                               parse_patch_header(head, static_cast<uint64_t>(patch_status.st_size),
                                                  &header) == OK;
  if (!valid) {
    *error = patch_path + ": not a valid patch";
    return false;
  }
  // Both forms end up with a base header, so the length and CRC check below serves both.
  if (exe_form) header = exe_header.base;
  uint32_t crc = 0;
  // The size is compared before the CRC, so a file of the wrong length is rejected without being
  // read.
  if (static_cast<uint64_t>(old_status.st_size) != header.source_length ||
      crc32_bzip2_file(old_fd.get(), header.source_length, &crc) != OK ||
      crc != header.source_crc32) {
    *error = old_path + " is not the file this patch was made for";
    return false;
  }
  PendingFile pending(new_path);
  // The open is skipped with -1 when pending failed, so one check covers both failures.
  UniqueFd output(pending.ok() ? open(pending.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC) : -1);
  if (!output) {
    *error = SystemError("cannot write", new_path);
    return false;
  }
  const int rv = exe_form
                     ? apply_exe_patch_fd(exe_header, patch_fd.get(), old_fd.get(), output.get())
                     : apply_patch_fd(header, patch_fd.get(), old_fd.get(), output.get());
  // ERR_WRITE is a failure of the output, reported with errno. Any other nonzero code is a fault
  // of the patch.
  if (rv == ERR_WRITE) {
    *error = SystemError("cannot write", new_path);
    return false;
  }
  if (rv != OK) {
    *error = patch_path + ": the patch cannot be applied (code " + std::to_string(rv) + ")";
    return false;
  }
  // The descriptor is released and closed here so a write error that close reports is caught
  // before Commit.
  if (close(output.release()) != 0) {
    *error = SystemError("cannot write", new_path);
    return false;
  }
  return pending.Commit(error);
}

}  // namespace mkupdate
