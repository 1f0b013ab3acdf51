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

// Checks an entry of the new tree that is not a regular file; returns false
// when it was refused.
bool CheckNonFile(const std::string& path, const TreeEntry& entry, const TreeEntry* old_entry,
                  Refusals* refusals) {
  switch (entry.kind) {
    case EntryKind::kSymlink:
      refusals->Refuse(path, "symbolic link");
      return false;
    case EntryKind::kOther:
      refusals->Refuse(path, "device, pipe or socket");
      return false;
    case EntryKind::kDirectory:
      if (old_entry && old_entry->kind != EntryKind::kDirectory) {
        refusals->Refuse(path, "a file became a directory");
        return false;
      }
      if (entry.is_empty && !old_entry) {
        refusals->Refuse(path, "empty directory");
        return false;
      }
      return true;
    case EntryKind::kFile:
      break;
  }
  return true;
}

void PlanNewEntries(const Tree& old_tree, const Tree& new_tree, Refusals* refusals,
                    UpdatePlan* plan) {
  for (const auto& [path, entry] : new_tree) {
    if (refusals->Covers(path)) continue;
    auto old_it = old_tree.find(path);
    const TreeEntry* old_entry = old_it == old_tree.end() ? nullptr : &old_it->second;
    if (entry.kind != EntryKind::kFile) {
      CheckNonFile(path, entry, old_entry, refusals);
      continue;
    }
    if (old_entry && old_entry->kind == EntryKind::kDirectory) {
      refusals->Refuse(path, "a directory became a file");
      continue;
    }
    // A patch keeps the old file's mode, so a changed mode needs an add.
    const bool patchable = old_entry && old_entry->kind == EntryKind::kFile &&
                           (old_entry->mode & kPermissionBits) == (entry.mode & kPermissionBits);
    AddFileJob(path, entry, patchable ? JobKind::kPatchOrAdd : JobKind::kAdd, refusals, plan);
  }
}

void PlanRemovals(const Tree& old_tree, const Tree& new_tree, Refusals* refusals,
                  UpdatePlan* plan) {
  for (const auto& [path, entry] : old_tree) {
    if (new_tree.count(path) || refusals->Covers(path)) continue;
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
      CheckNonFile(path, entry, nullptr, refusals);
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
