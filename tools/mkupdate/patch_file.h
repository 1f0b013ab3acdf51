// SPDX-License-Identifier: MIT
// The patch-file commands of mkupdate, `diff` and `apply`: one ZDELTA10
// patch between two files, outside any archive.
#pragma once

#include <string>

#include "archive/item_encoder.h"

namespace mkupdate {

// Which patch forms `mkupdate diff` may write.
enum class PatchForms {
  kSmaller,       // ZDELTX10 where MakePatch finds it smaller, else ZDELTA10
  kZdelta10Only,  // --zdelta10
  kZdeltx10Only,  // --zdeltx10 (MakeExePatch)
};

// `mkupdate diff`: the patch from `old_path` to `new_path`, written to
// `patch_path` (never half written), compressed with `codec` when
// `compress` is set, in the `forms` allowed. False and `error` set when it
// cannot.
bool DiffFiles(const std::string& old_path, const std::string& new_path,
               const std::string& patch_path, bool compress, ItemCodec codec, std::string* error,
               PatchForms forms = PatchForms::kSmaller);

// `mkupdate apply`: rebuilds `new_path` from `old_path` and a patch made by
// DiffFiles (compressed or not), checking the old file's length and CRC-32
// first. `new_path` appears only when the whole file was written. False and
// `error` set when it cannot.
bool ApplyPatchFile(const std::string& old_path, const std::string& patch_path,
                    const std::string& new_path, std::string* error);

}  // namespace mkupdate
