// SPDX-License-Identifier: MIT
#include "tools/mkupdate/patch_file.h"

#include <cstdio>
#include <span>
#include <vector>

#include "common/errors.h"
#include "common/raii.h"
#include "tools/mkupdate/delta.h"
#include "tools/mkupdate/files.h"
#include "tools/mkupdate/item_stream.h"
#include "tools/mkupdate/mapped_file.h"
#include "zdelta/apply.h"
#include "zdelta/crc32.h"
#include "zdelta/zdelta10.h"

namespace mkupdate {

bool DiffFiles(const std::string& old_path, const std::string& new_path,
               const std::string& patch_path, bool compress, ItemCodec codec, std::string* error) {
  MappedFile old_file, new_file;
  std::vector<unsigned char> patch;
  if (!old_file.Open(old_path, error) || !new_file.Open(new_path, error)) return false;
  if (!MakePatch(old_file.bytes(), new_file.bytes(), compress, &patch, error, codec)) {
    *error = "cannot diff " + old_path + " and " + new_path + ": " + *error;
    return false;
  }
  return WriteFileReplacing(patch_path, patch, error);
}

bool ApplyPatchFile(const std::string& old_path, const std::string& patch_path,
                    const std::string& new_path, std::string* error) {
  MappedFile old_file, patch_file;
  if (!old_file.Open(old_path, error) || !patch_file.Open(patch_path, error)) return false;
  const std::span<const unsigned char> old_data = old_file.bytes();
  std::span<const unsigned char> patch = patch_file.bytes();
  std::vector<unsigned char> decompressed;
  if (LooksCompressed(patch)) {
    if (!Decompress(patch, &decompressed)) {
      *error = patch_path + ": damaged compressed data";
      return false;
    }
    patch = decompressed;
  }
  PatchHeader header;
  if (patch.size() < kPatchHeaderSize ||
      parse_patch_header(patch.data(), patch.size(), &header) != OK) {
    *error = patch_path + ": not a valid patch";
    return false;
  }
  if (header.source_length != old_data.size() ||
      header.source_crc32 != crc32_bzip2(old_data.data(), old_data.size())) {
    *error = old_path + " is not the file this patch was made for";
    return false;
  }
  PendingFile pending(new_path);
  UniqueFile output(pending.ok() ? fopen(pending.path().c_str(), "wb") : nullptr);
  if (!output) {
    *error = SystemError("cannot write", new_path);
    return false;
  }
  const int rv =
      apply_patch_body(header, patch.data() + kPatchHeaderSize, old_data.data(), output.get());
  if (rv != OK) {
    *error = patch_path + ": the patch cannot be applied (code " + std::to_string(rv) + ")";
    return false;
  }
  if (fflush(output.get()) != 0) {
    *error = SystemError("cannot write", new_path);
    return false;
  }
  output.reset();
  return pending.Commit(error);
}

}  // namespace mkupdate
