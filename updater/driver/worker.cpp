// SPDX-License-Identifier: MIT
// The worker thread: applies update.kab to the working directory (after
// staging a copy of the installation in a background update), or performs
// a replace request, and reports the outcome.
#include <cstdio>
#include <string>

#include "common/dir_files.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/raii.h"
#include "common/update_log.h"
#include "updater/actions.h"
#include "updater/actions/manifest.h"
#include "updater/actions/update_archive.h"
#include "updater/driver/checked_archive.h"
#include "updater/driver/driver.h"
#include "updater/driver/journal.h"
#include "updater/driver/replace.h"
#include "updater/fileops.h"
#include "updater/previous/previous.h"
#include "updater/progress.h"
#include "updater/state/update_state.h"

namespace {

// Copies the installation into the staged directory, leaving out the staged
// directory itself, updates/0 and the previous version (after the swap the
// whole old tree becomes that).
int StageInstallation() {
  char install_dir[kPathBufferSize];
  if (!get_install_dir(install_dir)) return ERR_NO_INSTALL_DIR;

  char skip_paths[kSkipPathCount][kPathBufferSize];
  snprintf(skip_paths[0], kPathBufferSize, "%s/%s", install_dir, "updated");
  snprintf(skip_paths[1], kPathBufferSize, "%s/%s", install_dir, "updates/0");
  snprintf(skip_paths[2], kPathBufferSize, "%s/%s", install_dir, kPreviousDirName);
  return ensure_copy_recursive(install_dir, apply_to_dir, skip_paths);
}

// The journal of this run; only a normal update changes the installation
// itself (a staged copy is thrown away when its update is interrupted).
Journal journal;

// What a committed update does with the previous version's store.
enum class PreviousMode {
  kKeep,   // the update's backups become the previous version
  kDrop,   // KeepPrevious=0: nothing is kept, an old store goes
  kLeave,  // a rollback: the store it restores from goes once it succeeded
};
PreviousMode previous_mode = PreviousMode::kDrop;
const std::vector<DirectoryMode>* rollback_dir_modes = nullptr;
// The settings file read before the update (the program's own path may
// lead into a backup once the update replaced it) and its version then.
std::string settings_path;
std::string version_before;

void UpdatePreviousVersion() {
  if (previous_mode == PreviousMode::kLeave) return;
  if (previous_mode == PreviousMode::kDrop) {
    DropPreviousVersion(".");
    return;
  }
  std::string version_after = ReadUpdateSettings(settings_path).version;
  // The update stays good without it; only going back is lost.
  if (KeepPreviousVersion(journal.changes(), version_before, version_after) != OK) {
    LOG("the previous version could not be kept");
  }
}

// Execute and Finish under the journal: written before the first change,
// marked committed once every new file is on disk. After the commit and
// before Finish discards them, the backups may become the previous version.
int ExecuteJournaled(ActionList* list) {
  if (!background_update) {
    int rv = journal.Begin(*list);
    if (rv != OK) return rv;
  }
  int rv = list->Execute();
  // Before the commit, so that a rollback completed by recovery has them
  // too; undoing the rollback removes the directories it made.
  if (rv == OK && previous_mode == PreviousMode::kLeave) {
    RestoreDirectoryModes(*rollback_dir_modes);
  }
  if (rv == OK) rv = journal.MarkCommitted();
  if (rv == OK && !background_update) UpdatePreviousVersion();
  list->Finish(rv);
  return rv;
}

// Parses the manifest in the open file `fd` and runs the action list's
// three phases.
int RunManifest(int fd, const char* manifest_path) {
  // The actions point into the text, so it is declared before the list and
  // released after it.
  UniqueMalloc<char> text;
  int rv = ReadManifestFile(fd, manifest_path, &text);
  if (rv != OK) {
    LOG("DoUpdate: error opening manifest file: %s", manifest_path);
    return rv;
  }
  ActionList list;
  rv = ParseManifest(text.get(), &list);
  if (rv != OK) return rv;
  rv = list.Prepare();
  if (rv != OK) return rv;
  return ExecuteJournaled(&list);
}

// Applies the open archive: stages the installation when needed, then
// extracts and runs the manifest.
int ApplyOpenArchive() {
  if (background_update && !os_update) {
    int rv = StageInstallation();
    if (rv != OK) return rv;
  }
  char manifest_path[kPathBufferSize];
  snprintf(manifest_path, sizeof(manifest_path), "%s/update.manifest", update_dir);
  // A new file of ours in the update directory, read back through the same
  // descriptor: a link there can neither receive the manifest's bytes nor
  // hand another file to the parser.
  UniqueFd dir_fd = OpenDirectory(update_dir);
  UniqueFd manifest = dir_fd ? CreateFreshFile(dir_fd.get(), "update.manifest", 0666) : UniqueFd();
  if (!manifest) {
    LOG("DoUpdate: error extracting manifest file");
    return ERR_WRITE;
  }
  int rv = ExtractManifest(manifest.get(), manifest_path);
  if (rv != OK) return rv;
  return RunManifest(manifest.get(), manifest_path);
}

// Reads the installation's settings before it changes; they decide what
// happens to the previous version.
UpdateSettings ReadSettingsBefore() {
  settings_path = SettingsPathOfThisProgram();
  UpdateSettings settings = ReadUpdateSettings(settings_path);
  version_before = settings.version;
  previous_mode = settings.keep_previous ? PreviousMode::kKeep : PreviousMode::kDrop;
  return settings;
}

int ApplyUpdate() {
  char archive_path[kPathBufferSize];
  snprintf(archive_path, sizeof(archive_path), "%s/update.kab", update_dir);
  // Checked before anything is read from the archive or written anywhere,
  // the staged copy of a background update included.
  int rv = OpenCheckedArchive(archive_path, ReadSettingsBefore());
  if (rv == OK) rv = ApplyOpenArchive();
  update_archive.CloseArchive();
  return rv;
}

void ReportOutcome(int rv) {
  // The status tells the application what it will find; what it finds
  // (committed or rolled back) goes to disk before the status says so.
  if (!replace_request) flush_file_system(apply_to_dir);
  if (rv == OK) {
    LOG("succeeded");
    write_status_file(background_update ? "applied\n" : "succeeded\n");
    return;
  }
  if (replace_request && FallBackToPending()) return;

  LOG("failed: %d", rv);
  char text[32];
  snprintf(text, sizeof(text), "failed: %d\n", rv);
  write_status_file(text);
}

int PerformReplaceKeeping() {
  UpdateSettings settings = ReadSettingsBefore();
  return PerformReplace(settings.keep_previous, settings_path);
}

}  // namespace

int ApplyRollbackUpdate(const std::vector<DirectoryMode>& dir_modes) {
  previous_mode = PreviousMode::kLeave;
  rollback_dir_modes = &dir_modes;
  char archive_path[kPathBufferSize];
  snprintf(archive_path, sizeof(archive_path), "%s/update.kab", update_dir);
  // The archive is this process's own, made from the store a moment ago in
  // a directory only it can reach: no signature or version to check (it is
  // older by design).
  int rv = OpenCheckedArchive(archive_path, UpdateSettings{});
  if (rv == OK) rv = ApplyOpenArchive();
  update_archive.CloseArchive();
  ReportOutcome(rv);
  journal.End();
  return rv;
}

void* DoUpdate(void*) {
  int rv = replace_request ? PerformReplaceKeeping() : ApplyUpdate();
  ReportOutcome(rv);
  // Last: until the outcome is on disk, a restart must find the journal
  // (or the swap's marker).
  journal.End();
  if (replace_request && rv == OK) FinishReplace();
  LOG("calling QuitProgressUI");
  QuitProgressUI();
  return nullptr;
}
