// SPDX-License-Identifier: MIT
// Assembling the archive: the job results turned into manifest lines and
// items, then both manifests and every item written as one KAB archive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/mkupdate/jobs.h"
#include "tools/mkupdate/plan.h"
#include "tools/mkupdate/update_builder.h"

namespace mkupdate {

// An item of the archive: its name and the file that holds its bytes.
struct ArchiveItem {
  std::string name;
  std::string data_path;
  uint32_t flags;
};

// The manifest body (without the type line) and the file items of `plan`,
// given results[i] for plan.jobs[i] with its item at "<items_dir>/<i>":
// removals, add-dir lines, an add or patch line per changed file (a patch
// item is named "<path>.patch", numbered when that is taken), add-link
// lines, then rmdir lines.
// Fills the counts of `summary` but the archive size. False and `error` set
// when a job failed.
bool AssembleManifest(const UpdatePlan& plan, const std::vector<JobResult>& results,
                      const std::string& items_dir, std::string* body,
                      std::vector<ArchiveItem>* items, BuildSummary* summary, std::string* error);

// Writes the archive `destination` with both manifests of `body` (the
// version 2 one led by 'type "<type>"') and the file items, stamped with the
// channel and version of `options`; the compressed manifests go to
// `scratch`. False and `error` set when it cannot.
bool WriteArchive(const std::string& destination, const std::string& scratch,
                  const std::string& type, const std::string& body,
                  const std::vector<ArchiveItem>& file_items, const BuildOptions& options,
                  std::string* error);

}  // namespace mkupdate
