// SPDX-License-Identifier: MIT
#include "tools/mkupdate/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <vector>

#include "common/install_layout.h"
#include "common/process.h"
#include "tools/common/scratch_dir.h"
#include "tools/mkupdate/files.h"

extern char** environ;

namespace mkupdate {
namespace {

namespace fs = std::filesystem;

// Copies the tree below `from` into the existing directory `to`, keeping
// modes; entries that are neither files, directories nor links are left out.
bool CopyTree(const std::string& from, const std::string& to, std::string* error) {
  Tree tree;
  if (!ScanTree(from, &tree, error)) return false;
  std::error_code ec;
  for (const auto& [path, entry] : tree) {
    const std::string source = from + "/" + path;
    const std::string target = to + "/" + path;
    switch (entry.kind) {
      case EntryKind::kDirectory:
        fs::create_directory(target, ec);
        if (!ec) chmod(target.c_str(), entry.mode & 07777);
        break;
      case EntryKind::kFile:
        fs::copy_file(source, target, ec);
        if (!ec) chmod(target.c_str(), entry.mode & 07777);
        break;
      case EntryKind::kSymlink:
        fs::copy_symlink(source, target, ec);
        break;
      case EntryKind::kOther:
        break;
    }
    if (ec) {
      *error = "cannot copy " + source + ": " + ec.message();
      return false;
    }
  }
  return true;
}

// Runs `updater` (a copy of the one named `shown` in messages).
bool RunUpdater(const std::string& updater, const std::string& shown, const std::string& update_dir,
                const std::string& apply_dir, std::string* error) {
  // The update must run as a plain, windowless normal update.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "ZAV_OS_UPDATE" ||
        name == "ZAV_NO_REPLACE_FALLBACK") {
      continue;
    }
    env_strings.push_back(entry);
  }
  std::vector<char*> env;
  for (std::string& entry : env_strings) env.push_back(entry.data());
  env.push_back(nullptr);
  std::string program = updater, a1 = update_dir, a2 = apply_dir;
  char* argv[] = {program.data(), a1.data(), a2.data(), nullptr};

  const pid_t pid = fork();
  if (pid < 0) {
    *error = SystemError("cannot start", shown);
    return false;
  }
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    // Another thread's child may still hold a copy of the updater open for
    // writing between its fork and exec (archives are verified in
    // parallel); that passes within moments.
    for (int attempt = 0; attempt < 200; ++attempt) {
      execve(program.c_str(), argv, env.data());
      if (errno != ETXTBSY) break;
      usleep(10000);
    }
    _exit(127);
  }
  int status = 0;
  // `pid` is our own child: only a signal could interrupt the wait, and
  // WaitForChild retries then.
  static_cast<void>(WaitForChild(pid, &status));
  std::vector<unsigned char> status_text;
  std::string ignored;
  ReadWholeFile(update_dir + "/update.status", &status_text, &ignored);
  const std::string text(status_text.begin(), status_text.end());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && text == "succeeded\n") return true;
  *error =
      "verification failed: the updater " + shown + " did not apply the archive" +
      (WIFEXITED(status) && WEXITSTATUS(status) == 127
           ? " (it could not be started)"
           : " (status: " + (text.empty() ? std::string("none") : text.substr(0, text.find('\n'))) +
                 ")");
  return false;
}

// Directories of `tree` that hold entries, all of them left out (directly
// or deeper down); the update cannot make them.
std::set<std::string> HollowDirectories(const Tree& tree, const Refusals& refusals) {
  std::set<std::string> with_kept;
  for (const auto& [path, entry] : tree) {
    const bool holds_nothing = entry.kind == EntryKind::kDirectory && !entry.is_empty;
    if (holds_nothing || refusals.Covers(path)) continue;
    for (std::string p = ParentOf(path); !p.empty(); p = ParentOf(p)) with_kept.insert(p);
  }
  std::set<std::string> hollow;
  for (const auto& [path, entry] : tree) {
    if (entry.kind == EntryKind::kDirectory && !entry.is_empty && !with_kept.count(path)) {
      hollow.insert(path);
    }
  }
  return hollow;
}

// The entries of `tree` that take part in the comparison.
Tree Comparable(const Tree& tree, const Refusals& refusals, const std::set<std::string>& hollow) {
  Tree kept;
  for (const auto& [path, entry] : tree) {
    if (!refusals.Covers(path) && !hollow.count(path)) kept[path] = entry;
  }
  return kept;
}

bool SameEntry(const std::string& root_a, const std::string& root_b, const std::string& path,
               const TreeEntry& a, const TreeEntry& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == EntryKind::kSymlink) {
    std::error_code ec_a, ec_b;
    return fs::read_symlink(root_a + "/" + path, ec_a) ==
           fs::read_symlink(root_b + "/" + path, ec_b);
  }
  if (a.kind != EntryKind::kFile) return true;
  if ((a.mode & 07777) != (b.mode & 07777) || a.size != b.size) return false;
  std::vector<unsigned char> data_a, data_b;
  std::string ignored;
  return ReadWholeFile(root_a + "/" + path, &data_a, &ignored) &&
         ReadWholeFile(root_b + "/" + path, &data_b, &ignored) && data_a == data_b;
}

// A copy of `updater` in `bin_dir` with the new tree's settings file (or an
// empty one) beside it: the updater reads its settings from there.
bool PrepareUpdater(const std::string& updater, const std::string& settings_file,
                    const std::string& bin_dir, std::string* copy, std::string* error) {
  std::error_code ec;
  fs::create_directory(bin_dir, ec);
  *copy = bin_dir + "/updater";
  fs::copy_file(updater, *copy, ec);
  if (ec) {
    *error = "cannot copy the updater " + updater + " for verification: " + ec.message();
    return false;
  }
  chmod(copy->c_str(), 0755);
  if (!fs::is_regular_file(settings_file, ec)) return WriteWholeFile(*copy + ".ini", {}, error);
  fs::copy_file(settings_file, *copy + ".ini", ec);
  if (ec) {
    *error = "cannot copy the settings " + settings_file + " for verification: " + ec.message();
    return false;
  }
  return true;
}

}  // namespace

std::string UpdaterBesideProgram() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return "./updater";
  buffer[n] = '\0';
  const std::string beside = ParentOf(buffer) + "/updater";
  if (access(beside.c_str(), X_OK) == 0) return beside;
  // Installed: <prefix>/bin/mkupdate and the template <prefix>/lib/zav-updater/.
  const std::string installed = ParentOf(buffer) + "/../lib/zav-updater/updater";
  if (access(installed.c_str(), X_OK) == 0) return installed;
  return beside;
}

std::string CompareTrees(const std::string& result_root, const std::string& new_root,
                         const Refusals& refusals) {
  Tree result_tree, new_tree;
  std::string error;
  if (!ScanTree(result_root, &result_tree, &error) || !ScanTree(new_root, &new_tree, &error)) {
    return error;
  }
  const std::set<std::string> hollow = HollowDirectories(new_tree, refusals);
  const Tree got = Comparable(result_tree, refusals, hollow);
  const Tree want = Comparable(new_tree, refusals, hollow);
  std::string differences;
  for (const auto& [path, entry] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      differences += "\n  missing after the update: " + path;
    } else if (!SameEntry(result_root, new_root, path, it->second, entry)) {
      differences += "\n  differs after the update: " + path;
    }
  }
  for (const auto& [path, entry] : got) {
    if (!want.count(path)) differences += "\n  left over after the update: " + path;
  }
  return differences;
}

bool Verify(const std::string& old_root, const std::string& new_root, const std::string& archive,
            const Refusals& refusals, const std::string& updater, const std::string& settings_file,
            std::string* error) {
  tools::ScratchDir scratch(fs::temp_directory_path().string() + "/mkupdate-verify-");
  if (!scratch.ok()) {
    *error = SystemError("cannot create a scratch directory in", fs::temp_directory_path());
    return false;
  }
  const std::string update_dir = scratch.path() + "/update";
  const std::string apply_dir = scratch.path() + "/install";
  std::error_code ec;
  fs::create_directory(update_dir, ec);
  fs::create_directory(apply_dir, ec);
  if (!old_root.empty() && !CopyTree(old_root, apply_dir, error)) return false;
  fs::copy_file(archive, update_dir + "/update.kab", ec);
  if (ec) {
    *error = "cannot copy the archive for verification: " + ec.message();
    return false;
  }
  std::string checking_updater;
  if (!PrepareUpdater(updater, settings_file, scratch.path() + "/bin", &checking_updater, error)) {
    return false;
  }
  if (!RunUpdater(checking_updater, updater, update_dir, apply_dir, error)) return false;
  // The updater keeps what it replaced as the copy's previous version, in
  // its own hidden directory: that is no part of the new tree.
  fs::remove_all(install_layout::InDir(apply_dir, install_layout::kPreviousStoreName), ec);
  const std::string differences = CompareTrees(apply_dir, new_root, refusals);
  if (!differences.empty()) {
    *error = "verification failed: the updated tree differs from " + new_root + differences;
    return false;
  }
  return true;
}

}  // namespace mkupdate
