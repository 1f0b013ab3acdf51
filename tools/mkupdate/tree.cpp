// SPDX-License-Identifier: MIT
#include "tools/mkupdate/tree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/install_layout.h"
#include "common/raii.h"

namespace mkupdate {
namespace {

// Devices, fifos and sockets all become kOther.
EntryKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kDirectory;
  if (S_ISLNK(mode)) return EntryKind::kSymlink;
  return EntryKind::kOther;
}

std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + strerror(errno);
}

bool ReadLinkTarget(const std::string& path, TreeEntry* item, std::string* error) {
  std::vector<char> buffer(4096);
  const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
  // A result that fills the whole buffer may be cut off, so it is refused; a target of 4096 bytes
  // or more cannot be read.
  if (n < 0 || static_cast<size_t>(n) >= buffer.size()) {
    *error = SystemError("cannot read the link", path);
    return false;
  }
  // readlink adds no terminator, so exactly n bytes are copied.
  item->link_target.assign(buffer.data(), static_cast<size_t>(n));
  return true;
}

// What the updater keeps at the top of an installation while or after it
// updates it: the journal of an update, the previous version, the marker of
// a swap. An installed tree given to mkupdate carries them; an update that
// named them would be refused by every updater it reaches.
bool IsUpdaterState(const std::string& name) {
  return name == install_layout::kJournalName || name == install_layout::kPreviousStoreName ||
         name == install_layout::kReplaceMarkerName;
}

// Recursive. An empty `relative` is the root itself; tree keys are root-relative paths joined with
// '/'.
bool ScanDirectory(const std::string& root, const std::string& relative, Tree* tree,
                   std::string* error) {
  const std::string dir_path = relative.empty() ? root : root + "/" + relative;
  UniqueDir dir(opendir(dir_path.c_str()));
  if (!dir) {
    *error = SystemError("cannot read directory", dir_path);
    return false;
  }
  std::vector<std::string> subdirectories;
  bool empty = true;
  // readdir returns null both at the end and on error; errno reset to 0 here lets the check after
  // the loop tell them apart.
  errno = 0;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Updater state is skipped only at the top level; deeper entries of the same name are kept.
    if (relative.empty() && IsUpdaterState(name)) continue;
    empty = false;
    const std::string path = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    // lstat records a symlink as a link instead of following it.
    if (lstat((root + "/" + path).c_str(), &st) != 0) {
      *error = SystemError("cannot read", root + "/" + path);
      return false;
    }
    TreeEntry& item = (*tree)[path];
    item.kind = KindOf(st.st_mode);
    item.mode = st.st_mode;
    item.size = item.kind == EntryKind::kFile ? static_cast<uint64_t>(st.st_size) : 0;
    if (item.kind == EntryKind::kSymlink && !ReadLinkTarget(root + "/" + path, &item, error)) {
      return false;
    }
    if (item.kind == EntryKind::kDirectory) subdirectories.push_back(path);
  }
  if (errno != 0) {
    *error = SystemError("cannot read directory", dir_path);
    return false;
  }
  // The root has no entry of its own, so only subdirectories get is_empty. A directory holding
  // only skipped names would count as empty, but skipping happens only at the top.
  if (!relative.empty()) (*tree)[relative].is_empty = empty;
  for (const std::string& sub : subdirectories) {
    // Subdirectories are scanned only after this listing is finished, so the errno check covers
    // this directory alone.
    if (!ScanDirectory(root, sub, tree, error)) return false;
  }
  return true;
}

void AppendRemovals(const Tree& tree, const std::map<std::string, std::vector<std::string>>& kids,
                    const std::string& dir, std::string* text) {
  auto found = kids.find(dir);
  if (found == kids.end()) return;
  for (const std::string& path : found->second) {
    // A directory's contents are emitted before its rmdir line, so every removal list empties a
    // directory before removing it.
    if (tree.at(path).kind == EntryKind::kDirectory) {
      AppendRemovals(tree, kids, path, text);
      *text += "rmdir \"" + path + "/\"\n";
    } else {
      *text += "remove \"" + path + "\"\n";
    }
  }
}

}  // namespace

bool ScanTree(const std::string& root, Tree* tree, std::string* error) {
  tree->clear();
  struct stat st;
  // stat follows links, so `root` may be a symlink to a directory.
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "not a directory: " + root;
    return false;
  }
  return ScanDirectory(root, "", tree, error);
}

std::string UnsupportedNameReason(const std::string& path) {
  // An empty result means the name is supported.
  if (path.find('"') != std::string::npos) return "name contains a double quote";
  if (path.find_first_of("\r\n") != std::string::npos) return "name contains a line break";
  if (path.find("..") != std::string::npos) return "name contains two dots in a row";
  return {};
}

std::string UnsupportedLinkReason(const std::string& path, const std::string& target) {
  if (target.find('"') != std::string::npos) return "link target contains a double quote";
  if (target.find_first_of("\r\n") != std::string::npos) return "link target contains a line break";
  if (target.empty() || target[0] == '/') return "link target is absolute";
  // The updater's own rule: count the levels from the link's directory.
  long depth = static_cast<long>(std::count(path.begin(), path.end(), '/'));
  size_t start = 0;
  // The <= also handles the part after the last slash. Empty and "." parts leave the depth
  // unchanged, so "a//b" counts as two levels.
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    const std::string name = target.substr(start, end - start);
    if (name == "..") {
      if (--depth < 0) return "link target leads out of the tree";
    } else if (!name.empty() && name != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return {};
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string PrecompleteText(const Tree& tree) {
  std::map<std::string, std::vector<std::string>> kids;
  // Groups every path under its parent, with "" for the top level, so AppendRemovals can walk down
  // from the root.
  for (const auto& [path, entry] : tree) kids[ParentOf(path)].push_back(path);
  std::string text;
  AppendRemovals(tree, kids, "", &text);
  return text;
}

}  // namespace mkupdate
