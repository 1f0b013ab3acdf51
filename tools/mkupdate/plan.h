// SPDX-License-Identifier: MIT
// Planning an update from installation trees already scanned: which files
// need an item (added whole, or patched where a patch turns out smaller),
// which files and directories are removed, and which entries a manifest
// cannot express. Pure: reads no file, so it is tested on trees made in
// memory.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tools/mkupdate/tree.h"

namespace mkupdate {

// Entries a manifest cannot express, and the entries below them.
class Refusals {
 public:
  // `skip` picks the wording: "warning: leaving out PATH: REASON" when the
  // entries are left out, "unsupported: PATH: REASON" when they fail the run.
  explicit Refusals(bool skip) : skip_(skip) {}

  // True when `path` or a directory above it has been refused already.
  bool Covers(const std::string& path) const;
  void Refuse(const std::string& path, const std::string& reason);
  // Refuses `path` when its name cannot be written; returns true then.
  bool RefuseName(const std::string& path);
  bool any() const { return !lines_.empty(); }
  // One line per refused entry, in the order they were refused.
  const std::vector<std::string>& lines() const { return lines_; }
  // The lines joined by line breaks: the error of a run that refuses them.
  std::string JoinedLines() const;

 private:
  bool skip_;
  std::set<std::string> refused_;
  std::vector<std::string> lines_;
};

enum class JobKind {
  kAdd,         // the new file goes in whole
  kPatchOrAdd,  // the old file has the same mode: a patch if it pays
};

// One file of the new tree that needs an item.
struct Job {
  JobKind kind;
  std::string path;
  uint32_t flags;  // permission bits of the new file
  uint64_t size;
};

// The update to assemble: manifest lines in order and the jobs whose
// results decide the add and patch lines. The order is what type changes
// need in Execute: a file or link that a directory replaces goes first (its
// removal moves it aside), then the new empty directories, then the files,
// then the links; a directory that a file or link replaces is moved aside
// whole by that add (nothing inside it gets a line of its own); directories
// that only vanish go last, at Finish.
struct UpdatePlan {
  std::vector<std::string> removals;       // remove lines, first
  std::vector<std::string> dir_additions;  // add-dir lines, parents first
  std::vector<Job> jobs;                   // add or patch lines, in path order
  std::vector<std::string> links;          // add-link lines, in path order
  std::vector<std::string> dir_removals;   // rmdir lines, last, innermost first
};

// Every file, link and empty directory of `new_tree` added; entries it
// cannot add go to `refusals`.
UpdatePlan PlanCompleteUpdate(const Tree& new_tree, Refusals* refusals);

// What turns `old_tree` into `new_tree`: new and changed files as jobs, new
// and changed links and new empty directories as their lines, vanished
// entries and those that change type as removals; entries it cannot express
// go to `refusals`.
UpdatePlan PlanPartialUpdate(const Tree& old_tree, const Tree& new_tree, Refusals* refusals);

// The entries of `tree` a precomplete list names: all but those refused
// (devices, pipes, sockets, unwritable names, and what lies below them).
Tree PlanPrecomplete(const Tree& tree, Refusals* refusals);

}  // namespace mkupdate
