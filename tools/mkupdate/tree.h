// SPDX-License-Identifier: MIT
// Installation trees as mkupdate sees them: every entry below a root, by
// relative path, and the precomplete list that removes such a tree.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace mkupdate {

enum class EntryKind { kFile, kDirectory, kSymlink, kOther };

struct TreeEntry {
  EntryKind kind = EntryKind::kFile;
  mode_t mode = 0;          // st_mode of the entry itself (links not followed)
  uint64_t size = 0;        // files only
  bool is_empty = false;    // directories only: nothing inside
  std::string link_target;  // links only: the target as stored
};

// Relative path ("dir/file", no slash at either end) to entry, in byte order.
using Tree = std::map<std::string, TreeEntry>;

// Reads every entry below `root`, without following links, except the
// updater's own state at the top (".zav-journal", ".zav-previous",
// ".zav-replacing"), which is never part of a version. Returns false
// and sets `error` when `root` or a directory below it cannot be read.
bool ScanTree(const std::string& root, Tree* tree, std::string* error);

// Why `path` cannot stand in a manifest line (a double quote, a line break
// or two dots in a row), or an empty string when it can.
std::string UnsupportedNameReason(const std::string& path);

// Why the link `path` -> `target` cannot be written as an "add-link" line (a
// target that cannot be quoted, is absolute, or climbs out of the tree when
// resolved from the link's directory), or an empty string when it can.
std::string UnsupportedLinkReason(const std::string& path, const std::string& target);

// The precomplete list of `tree`: a `remove` line for every entry that is
// not a directory and an `rmdir` line for every directory, each directory
// after everything inside it, siblings in byte order.
std::string PrecompleteText(const Tree& tree);

// The path of the parent directory of `path`, "" at the top.
std::string ParentOf(const std::string& path);

}  // namespace mkupdate
