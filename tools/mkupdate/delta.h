// SPDX-License-Identifier: MIT
// Patches as an archive stores them: the delta planned and written by the
// patch library (zdelta/plan.h, zdelta/write.h), compressed with an item
// codec.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "archive/item_encoder.h"

namespace mkupdate {

// PlanDelta and WritePatch into memory, as it is (`compress` false) or
// compressed with `codec`, the form an archive stores it in (each section
// modelled apart: see WriteOnePatch in delta.cpp). A compressed patch of
// files under 1 MB is planned every way the planner knows and the smallest
// one kept; with xz, its bzip2 or zstd form is kept when that is smaller.
// Returns false and sets `error`.
bool MakePatch(std::span<const unsigned char> old_data, std::span<const unsigned char> new_data,
               bool compress, std::vector<unsigned char>* patch, std::string* error,
               ItemCodec codec = ItemCodec::kBzip2);

}  // namespace mkupdate
