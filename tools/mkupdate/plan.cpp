// SPDX-License-Identifier: MIT
#include "tools/mkupdate/plan.h"

#include <sys/stat.h>

#include <algorithm>

#include "tools/mkupdate/archive_names.h"

namespace mkupdate {
namespace {

constexpr mode_t kPermissionBits = 0777;

bool IsReservedItemName(const std::string& path) {
  return path == kManifestV2Name || path == kManifestName;
}

// Queues the file at `path` of the new tree, unless it cannot be added.
void AddFileJob(const std::string& path, const TreeEntry& entry, JobKind kind, Refusals* refusals,
                UpdatePlan* plan) {
  if (refusals->RefuseName(path)) return;
  if (IsReservedItemName(path)) {
    refusals->Refuse(path, "name is taken by the manifest item");
    return;
  }
  plan->jobs.push_back(
      {kind, path, static_cast<uint32_t>(entry.mode & kPermissionBits), entry.size});
}

// The manifest line that makes the link `path` of the new tree, or none
// when it is refused.
void AddLinkLine(const std::string& path, const TreeEntry& entry, Refusals* refusals,
                 UpdatePlan* plan) {
  if (refusals->RefuseName(path)) return;
  const std::string reason = UnsupportedLinkReason(path, entry.link_target);
  if (!reason.empty()) {
    refusals->Refuse(path, reason);
    return;
  }
  plan->links.push_back("add-link \"" + path + "\" \"" + entry.link_target + "\"");
}

// Plans an entry of the new tree that is not a regular file; `old_entry`
// is what stood at its path before (null for none, as in a complete update).
void PlanNonFile(const std::string& path, const TreeEntry& entry, const TreeEntry* old_entry,
                 Refusals* refusals, UpdatePlan* plan) {
  switch (entry.kind) {
    case EntryKind::kSymlink:
      if (old_entry && old_entry->kind == EntryKind::kSymlink &&
          old_entry->link_target == entry.link_target) {
        return;
      }
      AddLinkLine(path, entry, refusals, plan);
      return;
    case EntryKind::kOther:
      refusals->Refuse(path, "device, pipe or socket");
      return;
    case EntryKind::kDirectory:
      // A directory that holds entries comes with the first of them.
      if (entry.is_empty && !(old_entry && old_entry->kind == EntryKind::kDirectory) &&
          !refusals->RefuseName(path)) {
        plan->dir_additions.push_back("add-dir \"" + path + "/\"");
      }
      return;
    case EntryKind::kFile:
      return;
  }
}

void PlanNewEntries(const Tree& old_tree, const Tree& new_tree, Refusals* refusals,
                    UpdatePlan* plan) {
  for (const auto& [path, entry] : new_tree) {
    if (refusals->Covers(path)) continue;
    auto old_it = old_tree.find(path);
    const TreeEntry* old_entry = old_it == old_tree.end() ? nullptr : &old_it->second;
    if (entry.kind != EntryKind::kFile) {
      PlanNonFile(path, entry, old_entry, refusals, plan);
      continue;
    }
    // A patch keeps the old file's mode, so a changed mode needs an add.
    const bool patchable = old_entry && old_entry->kind == EntryKind::kFile &&
                           (old_entry->mode & kPermissionBits) == (entry.mode & kPermissionBits);
    AddFileJob(path, entry, patchable ? JobKind::kPatchOrAdd : JobKind::kAdd, refusals, plan);
  }
}

// True when a directory above `path` in `old_tree` is something else in
// `new_tree`: the line that replaces it takes the whole old directory.
bool BelowReplacedDirectory(const std::string& path, const Tree& new_tree) {
  for (std::string p = ParentOf(path); !p.empty(); p = ParentOf(p)) {
    auto it = new_tree.find(p);
    if (it != new_tree.end() && it->second.kind != EntryKind::kDirectory) return true;
  }
  return false;
}

void PlanRemovals(const Tree& old_tree, const Tree& new_tree, Refusals* refusals,
                  UpdatePlan* plan) {
  for (const auto& [path, entry] : old_tree) {
    auto new_it = new_tree.find(path);
    const bool vanishes = new_it == new_tree.end();
    // A file or link whose path becomes a directory must be moved aside
    // before anything is made inside that directory.
    const bool becomes_directory = !vanishes && entry.kind != EntryKind::kDirectory &&
                                   new_it->second.kind == EntryKind::kDirectory;
    if ((!vanishes && !becomes_directory) || refusals->Covers(path)) continue;
    if (BelowReplacedDirectory(path, new_tree)) continue;
    if (entry.kind == EntryKind::kOther) {
      refusals->Refuse(path, "device, pipe or socket");
      continue;
    }
    if (refusals->RefuseName(path)) continue;
    if (entry.kind == EntryKind::kDirectory) {
      plan->dir_removals.push_back("rmdir \"" + path + "/\"");
    } else {
      plan->removals.push_back("remove \"" + path + "\"");
    }
  }
  // Reverse byte order puts every directory after the ones inside it.
  std::reverse(plan->dir_removals.begin(), plan->dir_removals.end());
}

}  // namespace

bool Refusals::Covers(const std::string& path) const {
  for (std::string p = path; !p.empty(); p = ParentOf(p)) {
    if (refused_.count(p)) return true;
  }
  return false;
}

void Refusals::Refuse(const std::string& path, const std::string& reason) {
  refused_.insert(path);
  lines_.push_back((skip_ ? "warning: leaving out " : "unsupported: ") + path + ": " + reason);
}

bool Refusals::RefuseName(const std::string& path) {
  const std::string reason = UnsupportedNameReason(path);
  if (!reason.empty()) Refuse(path, reason);
  return !reason.empty();
}

std::string Refusals::JoinedLines() const {
  std::string joined;
  for (const std::string& line : lines_) joined += (joined.empty() ? "" : "\n") + line;
  return joined;
}

UpdatePlan PlanCompleteUpdate(const Tree& new_tree, Refusals* refusals) {
  UpdatePlan plan;
  for (const auto& [path, entry] : new_tree) {
    if (refusals->Covers(path)) continue;
    if (entry.kind != EntryKind::kFile) {
      PlanNonFile(path, entry, nullptr, refusals, &plan);
      continue;
    }
    AddFileJob(path, entry, JobKind::kAdd, refusals, &plan);
  }
  return plan;
}

UpdatePlan PlanPartialUpdate(const Tree& old_tree, const Tree& new_tree, Refusals* refusals) {
  UpdatePlan plan;
  PlanNewEntries(old_tree, new_tree, refusals, &plan);
  PlanRemovals(old_tree, new_tree, refusals, &plan);
  return plan;
}

Tree PlanPrecomplete(const Tree& tree, Refusals* refusals) {
  Tree listed;
  for (const auto& [path, entry] : tree) {
    if (refusals->Covers(path)) continue;
    if (entry.kind == EntryKind::kOther) {
      refusals->Refuse(path, "device, pipe or socket");
    } else if (!refusals->RefuseName(path)) {
      listed[path] = entry;
    }
  }
  return listed;
}

}  // namespace mkupdate
