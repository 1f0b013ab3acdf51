// SPDX-License-Identifier: MIT
// The update that restores the previous version: a KAB archive, made in the
// store's private work directory, whose manifest puts every kept entry back
// and removes what the newer version added. Applying it twice does no harm,
// so a rollback cut short is simply run again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "archive/item_encoder.h"
#include "archive/kab_write.h"
#include "common/errors.h"
#include "common/raii.h"
#include "common/update_log.h"
#include "updater/fileops.h"
#include "updater/previous/previous.h"
#include "updater/previous/store_internal.h"

namespace {

using namespace previous_store;

constexpr char kItemsName[] = "items";
constexpr char kManifestItem[] = "updatev2.manifest";
constexpr ItemCodec kCodec = ItemCodec::kZstd;  // the fastest to make and to apply

// One entry of the kept tree.
struct Kept {
  std::string path;
  mode_t mode = 0;
  std::string link_target;
  bool empty_dir = false;
};

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// One item of the archive: a kept file's encoded contents.
struct Item {
  std::string name;  // the file's path in the installation
  std::string file;  // where its encoded contents are
  uint32_t mode;
};

// Everything the archive is made of.
struct Plan {
  std::vector<Kept> entries;  // in walk order, parents first
  std::vector<Item> items;
};

// Whether the manifest carries `text` between double quotes byte for byte:
// its parser ends a field at a quote and a line at CR or LF and knows no
// escape, so any of those would let a kept name end its field early and
// start another instruction. Every other byte (backslash, tab, control
// bytes, bytes that are no UTF-8) reads back as it was.
bool Quotable(const std::string& text) {
  return !text.empty() && text.find_first_of(std::string("\"\n\r\0", 4)) == std::string::npos;
}

// A path the manifest can carry between double quotes and the updater
// accepts.
bool Nameable(const std::string& path) {
  return Quotable(path) && path[0] != '/' && path.find("..") == std::string::npos;
}

// `text` for a message line: a backslash doubled, control bytes as \xHH,
// so that a name can neither break the line nor hide what follows.
std::string Shown(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Refuses the rollback for a kept entry the manifest cannot restore
// exactly; `why` says which, with the bytes escaped so it stays one line.
int Refuse(std::string* why, const std::string& text) {
  LOG("rollback: %s", text.c_str());
  if (why) *why = text;
  return ERR_PARSE;
}

int Walk(int dir_fd, const std::string& prefix, int items_fd, Plan* plan, std::string* why) {
  UniqueDir listing(fdopendir(dup(dir_fd)));
  if (!listing) return ERR_READ;
  std::vector<std::string> names;
  while (dirent* entry = readdir(listing.get())) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.push_back(entry->d_name);
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    Kept kept;
    kept.path = prefix.empty() ? name : prefix + "/" + name;
    if (!Nameable(kept.path)) {
      return Refuse(why, "the kept path " + Shown(kept.path) +
                             " cannot be restored exactly: a manifest cannot name it");
    }
    struct stat status;
    if (fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return ERR_READ;
    kept.mode = status.st_mode;
    if (S_ISLNK(status.st_mode)) {
      char target[kPathBufferSize];
      ssize_t length = readlinkat(dir_fd, name.c_str(), target, sizeof(target) - 1);
      if (length < 0) return ERR_READ;
      kept.link_target.assign(target, static_cast<size_t>(length));
      if (!Quotable(kept.link_target)) {
        return Refuse(why, "the kept link " + Shown(kept.path) + " -> " + Shown(kept.link_target) +
                               " cannot be restored exactly: a manifest cannot carry its target");
      }
      plan->entries.push_back(kept);
    } else if (S_ISDIR(status.st_mode)) {
      UniqueFd child = OpenDirAt(dir_fd, name.c_str());
      if (!child) return ERR_READ;
      size_t before = plan->entries.size();
      plan->entries.push_back(kept);
      int rv = Walk(child.get(), kept.path, items_fd, plan, why);
      if (rv != OK) return rv;
      plan->entries[before].empty_dir = plan->entries.size() == before + 1;
    } else if (S_ISREG(status.st_mode)) {
      UniqueFd file(openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      std::string destination = FdPath(items_fd) + "/" + std::to_string(plan->items.size());
      if (!file || compress_file(FdPath(file.get()).c_str(), destination.c_str(), kCodec) != 0) {
        LOG("rollback: failed to pack the kept file %s, err: %d", kept.path.c_str(), errno);
        return ERR_WRITE;
      }
      plan->items.push_back({kept.path, destination, status.st_mode & 0777});
      plan->entries.push_back(kept);
    }  // devices, pipes and sockets never came from an update
  }
  return OK;
}

bool IsBelow(const std::string& path, const std::string& top) {
  return path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
         path[top.size()] == '/';
}

int Depth(const std::string& path) {
  return static_cast<int>(std::count(path.begin(), path.end(), '/'));
}

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

// The manifest in the phase order updates use: removals (so that a file
// standing where a kept directory goes is out of the way first), empty
// directories, files, links, and the added directories last, deepest first.
std::string ManifestText(const Plan& plan, const PreviousRecord& record, int install_fd) {
  std::set<std::string> kept_paths;
  std::vector<std::string> kept_leaves;  // kept entries that are not directories
  for (const Kept& kept : plan.entries) {
    kept_paths.insert(kept.path);
    if (!S_ISDIR(kept.mode)) kept_leaves.push_back(kept.path);
  }
  std::set<std::string> removed;
  std::vector<std::string> removals, dirs_to_remove;
  auto remove_entry = [&](const std::string& path) {
    if (removed.insert(path).second) removals.push_back("remove " + Quoted(path) + "\n");
  };
  for (const std::string& path : record.added) {
    if (!Nameable(path) || kept_paths.count(path)) continue;
    // The add of a kept file or link above it moves it away whole.
    bool under_kept_leaf =
        std::any_of(kept_leaves.begin(), kept_leaves.end(),
                    [&](const std::string& leaf) { return IsBelow(path, leaf); });
    struct stat status;
    if (under_kept_leaf || fstatat(install_fd, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      dirs_to_remove.push_back(path);
    } else {
      remove_entry(path);
    }
  }
  for (const Kept& kept : plan.entries) {
    struct stat status;
    if (S_ISDIR(kept.mode) &&
        fstatat(install_fd, kept.path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(status.st_mode)) {
      remove_entry(kept.path);
    }
  }
  std::string text;
  for (const std::string& line : removals) text += line;
  for (const std::string& dir : record.removed_dirs) {
    if (Nameable(dir)) text += "add-dir " + Quoted(dir + "/") + "\n";
  }
  for (const Kept& kept : plan.entries) {
    if (kept.empty_dir) text += "add-dir " + Quoted(kept.path + "/") + "\n";
  }
  for (const Kept& kept : plan.entries) {
    if (S_ISREG(kept.mode)) text += "add " + Quoted(kept.path) + "\n";
  }
  for (const Kept& kept : plan.entries) {
    if (S_ISLNK(kept.mode)) {
      text += "add-link " + Quoted(kept.path) + " " + Quoted(kept.link_target) + "\n";
    }
  }
  std::stable_sort(dirs_to_remove.begin(), dirs_to_remove.end(),
                   [](const std::string& a, const std::string& b) { return Depth(a) > Depth(b); });
  for (const std::string& dir : dirs_to_remove) text += "rmdir " + Quoted(dir + "/") + "\n";
  return text;
}

int WriteArchive(int work_fd, int items_fd, const Plan& plan, const std::string& manifest,
                 const std::string& version) {
  std::string manifest_path = FdPath(items_fd) + "/manifest";
  if (!WriteFileAtomically(items_fd, "manifest.plain", manifest)) return ERR_WRITE;
  if (compress_file((FdPath(items_fd) + "/manifest.plain").c_str(), manifest_path.c_str(),
                    kCodec) != 0) {
    return ERR_WRITE;
  }
  std::vector<KabBuildItem> items;
  items.push_back({kManifestItem, manifest_path.c_str(), 0644});
  for (const Item& item : plan.items) {
    items.push_back({item.name.c_str(), item.file.c_str(), item.mode});
  }
  std::string channel = "rollback";
  std::string product_version =
      version.empty() || version.size() > KAB_MAX_VERSION_LENGTH ? std::string("0") : version;
  ProductInfo info{channel.data(), product_version.data()};
  std::string archive = FdPath(work_fd) + "/update.kab";
  if (kab_build_items(archive.c_str(), static_cast<int>(items.size()), items.data(), &info) != 0) {
    LOG("rollback: failed to write the archive");
    return ERR_WRITE;
  }
  return RemoveTreeAt(work_fd, kItemsName) == 0 ? OK : ERR_WRITE;
}

}  // namespace

void RestoreDirectoryModes(const std::vector<DirectoryMode>& dir_modes) {
  for (const DirectoryMode& dir : dir_modes) {
    UniqueFd fd(open_beneath(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!fd || fchmod(fd.get(), dir.mode) != 0) {
      LOG("rollback: could not restore the mode of %s, err: %d", dir.path.c_str(), errno);
    }
  }
}

int PrepareRollback(const char* install_dir, UniqueFd* work_dir, PreviousRecord* record,
                    std::vector<DirectoryMode>* dir_modes, std::string* why) {
  UniqueFd store = OpenTrustedStore(install_dir);
  if (!store) return ERR_NO_PREVIOUS_VERSION;
  if (!ReadPreviousRecord(install_dir, record)) {
    // What a drop cut short left: no version, only files to clear away
    // (best effort; a failure is logged and the answer is the same).
    static_cast<void>(DropPreviousVersion(install_dir));
    return ERR_NO_PREVIOUS_VERSION;
  }
  UniqueFd install(open(install_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!install || RemoveTreeAt(store.get(), kWorkName) != 0 ||
      mkdirat(store.get(), kWorkName, 0700) != 0) {
    return ERR_WRITE;
  }
  UniqueFd work = OpenDirAt(store.get(), kWorkName);
  if (!work || mkdirat(work.get(), kItemsName, 0700) != 0) return ERR_WRITE;
  UniqueFd items = OpenDirAt(work.get(), kItemsName);
  if (!items) return ERR_WRITE;

  Plan plan;
  if (UniqueFd files = OpenDirAt(store.get(), kFilesName)) {
    int rv = Walk(files.get(), "", items.get(), &plan, why);
    if (rv != OK) return rv;
  }
  for (const Kept& kept : plan.entries) {
    if (S_ISDIR(kept.mode)) dir_modes->push_back({kept.path, kept.mode & 07777});
  }
  std::string manifest = ManifestText(plan, *record, install.get());
  int rv = WriteArchive(work.get(), items.get(), plan, manifest, record->previous_version);
  if (rv != OK) return rv;
  *work_dir = std::move(work);
  return OK;
}
