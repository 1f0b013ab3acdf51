// SPDX-License-Identifier: MIT
// Patches as an archive stores them: the delta planned and written by the
// patch library (zdelta/plan.h, zdelta/write.h), compressed with an item
// codec.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "archive/item_encoder.h"
#include "zdelta/exe/exe_write.h"
#include "zdelta/plan.h"

namespace mkupdate {

// Fills `projection` for `plan` when the old file is an x86-64 ELF file the
// projection reads and the new one is one too; false otherwise (then only
// the ZDELTA10 form applies).
bool ExeForm(std::span<const unsigned char> old_data, std::span<const unsigned char> new_data,
             const zdelta::DeltaPlan& plan, zdelta::exe::ExeProjection* projection);

// PlanDelta and WritePatch into memory, as it is (`compress` false) or
// compressed with `codec`, the form an archive stores it in (each section
// modelled apart: see WriteOnePatch in delta.cpp). A compressed patch of
// files under 1 MB is planned every way the planner knows and the smallest
// one kept; with xz, its bzip2 or zstd form is kept when that is smaller.
// When both files are x86-64 ELF, `exe_form` is set and the codec is xz or
// zstd (bzip2 archives stay readable by updaters that know only ZDELTA10),
// the patch is also made in the ZDELTX10 form and that kept when smaller.
// Returns false and sets `error`.
bool MakePatch(std::span<const unsigned char> old_data, std::span<const unsigned char> new_data,
               bool compress, std::vector<unsigned char>* patch, std::string* error,
               ItemCodec codec = ItemCodec::kBzip2, bool exe_form = true);

// The ZDELTX10 form alone, whichever is smaller, as it is or compressed with
// `codec`: to look at that form, or to measure what making it takes apart
// from the compressor. Its diff block is run-coded where MakePatch would try
// that. False and `error` set when the files are not x86-64 ELF files the
// projection reads.
bool MakeExePatch(std::span<const unsigned char> old_data, std::span<const unsigned char> new_data,
                  bool compress, std::vector<unsigned char>* patch, std::string* error,
                  ItemCodec codec);

}  // namespace mkupdate
