// SPDX-License-Identifier: MIT
// The worker thread: applies update.kab to the working directory (after
// staging a copy of the installation in a background update), or performs
// a replace request, and reports the outcome.
#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive_extractor.h"
#include "common/dir_files.h"
#include "common/errors.h"
#include "common/install_layout.h"
#include "common/paths.h"
#include "common/raii.h"
#include "common/update_log.h"
#include "updater/actions.h"
#include "updater/actions/manifest.h"
#include "updater/driver/checked_archive.h"
#include "updater/driver/driver.h"
#include "updater/driver/journal.h"
#include "updater/driver/replace.h"
#include "updater/fileops.h"
#include "updater/previous/previous.h"
#include "updater/progress.h"
#include "updater/state/update_state.h"

namespace {

// What a committed update does with the previous version's store.
enum class PreviousMode {
  kKeep,   // the update's backups become the previous version
  kDrop,   // KeepPrevious=0: nothing is kept, an old store goes
  kLeave,  // a rollback: the store it restores from goes once it succeeded
};

// One run of the worker: the update (or swap) that `invocation` names,
// with the archive it reads and the journal it keeps.
class UpdateRun {
 public:
  explicit UpdateRun(const Invocation& invocation) : invocation_(invocation) {
    context_.archive = &archive_;
    context_.update_dir = invocation.update_dir;
    context_.os_update = invocation.os_update;
  }
  UpdateRun(const UpdateRun&) = delete;
  UpdateRun& operator=(const UpdateRun&) = delete;

  // The update (or the swap) and its status; OK or the failing code.
  int Run();
  // The rollback update of ApplyRollbackUpdate.
  int RunRollback(const std::vector<DirectoryMode>& dir_modes);
  // Last: until the outcome is on disk, a restart must find the journal.
  // A journal that stays is read by the next run's recovery, which finds
  // the tree as this run left it and only repeats its last steps.
  void End() { static_cast<void>(journal_.End()); }

 private:
  int StageInstallation();
  void UpdatePreviousVersion();
  int ExecuteJournaled(ActionList* list);
  int RunManifest(int fd, const char* manifest_path);
  int ApplyOpenArchive();
  UpdateSettings ReadSettingsBefore();
  int ApplyUpdate();
  void ReportOutcome(int rv);
  int PerformReplaceKeeping();

  const Invocation& invocation_;
  ArchiveExtractor archive_;
  UpdateContext context_;
  // The journal of this run; only a normal update changes the installation
  // itself (a staged copy is thrown away when its update is interrupted).
  Journal journal_;
  PreviousMode previous_mode_ = PreviousMode::kDrop;
  const std::vector<DirectoryMode>* rollback_dir_modes_ = nullptr;
  // The settings file read before the update (the program's own path may
  // lead into a backup once the update replaced it) and its version then.
  std::string settings_path_;
  std::string version_before_;
};

// Copies the installation into the staged directory, leaving out the staged
// directory itself, updates/0 and the previous version (after the swap the
// whole old tree becomes that).
int UpdateRun::StageInstallation() {
  const std::string& install_dir = invocation_.install_dir;
  if (install_dir.empty()) return ERR_NO_INSTALL_DIR;

  const std::string skipped[kSkipPathCount] = {
      install_layout::InDir(install_dir, install_layout::kStagedDirName),
      install_layout::InDir(install_dir, install_layout::kUpdateDirName),
      install_layout::InDir(install_dir, install_layout::kPreviousStoreName),
  };
  char skip_paths[kSkipPathCount][kPathBufferSize];
  for (int i = 0; i < kSkipPathCount; i++) {
    // A skip path cut short would name another entry; nothing below the
    // installation fits the copy's buffers then anyway.
    if (skipped[i].size() >= kPathBufferSize) {
      LOG("the installation's path is too long to stage a copy: %s", install_dir.c_str());
      return ERR_WRITE;
    }
    snprintf(skip_paths[i], kPathBufferSize, "%s", skipped[i].c_str());
  }
  return ensure_copy_recursive(install_dir.c_str(), invocation_.apply_to_dir.c_str(), skip_paths);
}

void UpdateRun::UpdatePreviousVersion() {
  if (previous_mode_ == PreviousMode::kLeave) return;
  if (previous_mode_ == PreviousMode::kDrop) {
    // Logged when it fails; the update itself is done.
    static_cast<void>(DropPreviousVersion("."));
    return;
  }
  std::string version_after = ReadUpdateSettings(settings_path_).version;
  // The update stays good without it; only going back is lost.
  if (KeepPreviousVersion(journal_.changes(), version_before_, version_after) != OK) {
    LOG("the previous version could not be kept");
  }
}

// Execute and Finish under the journal: written before the first change,
// marked committed once every new file is on disk. After the commit and
// before Finish discards them, the backups may become the previous version.
int UpdateRun::ExecuteJournaled(ActionList* list) {
  if (!invocation_.background()) {
    int rv = journal_.Begin(*list);
    if (rv != OK) return rv;
  }
  int rv = list->Execute();
  // Before the commit, so that a rollback completed by recovery has them
  // too; undoing the rollback removes the directories it made.
  if (rv == OK && previous_mode_ == PreviousMode::kLeave) {
    RestoreDirectoryModes(*rollback_dir_modes_);
  }
  if (rv == OK) rv = journal_.MarkCommitted();
  if (rv == OK && !invocation_.background()) UpdatePreviousVersion();
  // rv already says whether the update committed.
  static_cast<void>(list->Finish(rv));
  return rv;
}

// Parses the manifest in the open file `fd` and runs the action list's
// three phases.
int UpdateRun::RunManifest(int fd, const char* manifest_path) {
  // The actions point into the text, so it is declared before the list and
  // released after it.
  UniqueMalloc<char> text;
  int rv = ReadManifestFile(fd, manifest_path, &text);
  if (rv != OK) {
    LOG("DoUpdate: error opening manifest file: %s", manifest_path);
    return rv;
  }
  ActionList list;
  rv = ParseManifest(text.get(), &context_, &list);
  if (rv != OK) return rv;
  rv = list.Prepare();
  if (rv != OK) return rv;
  return ExecuteJournaled(&list);
}

// Applies the open archive: stages the installation when needed, then
// extracts and runs the manifest.
int UpdateRun::ApplyOpenArchive() {
  if (invocation_.background() && !invocation_.os_update) {
    int rv = StageInstallation();
    if (rv != OK) return rv;
  }
  const std::string manifest_path = invocation_.update_dir + "/update.manifest";
  // A new file of ours in the update directory, read back through the same
  // descriptor: a link there can neither receive the manifest's bytes nor
  // hand another file to the parser.
  UniqueFd dir_fd = OpenDirectory(invocation_.update_dir.c_str());
  UniqueFd manifest = dir_fd ? CreateFreshFile(dir_fd.get(), "update.manifest", 0666) : UniqueFd();
  if (!manifest) {
    LOG("DoUpdate: error extracting manifest file");
    return ERR_WRITE;
  }
  int rv = ExtractManifest(&archive_, manifest.get(), manifest_path.c_str());
  if (rv != OK) return rv;
  return RunManifest(manifest.get(), manifest_path.c_str());
}

// Reads the installation's settings before it changes; they decide what
// happens to the previous version.
UpdateSettings UpdateRun::ReadSettingsBefore() {
  settings_path_ = SettingsPathOfThisProgram();
  UpdateSettings settings = ReadUpdateSettings(settings_path_);
  version_before_ = settings.version;
  previous_mode_ = settings.keep_previous ? PreviousMode::kKeep : PreviousMode::kDrop;
  return settings;
}

int UpdateRun::ApplyUpdate() {
  const std::string archive_path = invocation_.update_dir + "/update.kab";
  // Checked before anything is read from the archive or written anywhere,
  // the staged copy of a background update included.
  int rv = OpenCheckedArchive(&archive_, archive_path.c_str(), ReadSettingsBefore());
  if (rv == OK) rv = ApplyOpenArchive();
  archive_.CloseArchive();
  return rv;
}

void UpdateRun::ReportOutcome(int rv) {
  // The status tells the application what it will find; what it finds
  // (committed or rolled back) goes to disk before the status says so.
  // Both are best effort: flush_file_system logs a failure, and a status
  // that cannot be written leaves the previous one ("applying"), which the
  // application does not take for success.
  if (!invocation_.replace())
    static_cast<void>(flush_file_system(invocation_.apply_to_dir.c_str()));
  if (rv == OK) {
    LOG("succeeded");
    static_cast<void>(WriteStatus(invocation_.update_dir,
                                  invocation_.background() ? "applied\n" : "succeeded\n"));
    return;
  }
  if (invocation_.replace() && FallBackToPending(invocation_)) return;
  static_cast<void>(WriteFailedStatus(invocation_.update_dir, rv));
}

int UpdateRun::PerformReplaceKeeping() {
  UpdateSettings settings = ReadSettingsBefore();
  return PerformReplace(invocation_.install_dir, settings.keep_previous, settings_path_);
}

int UpdateRun::Run() {
  int rv = invocation_.replace() ? PerformReplaceKeeping() : ApplyUpdate();
  ReportOutcome(rv);
  return rv;
}

int UpdateRun::RunRollback(const std::vector<DirectoryMode>& dir_modes) {
  previous_mode_ = PreviousMode::kLeave;
  rollback_dir_modes_ = &dir_modes;
  const std::string archive_path = invocation_.update_dir + "/update.kab";
  // The archive is this process's own, made from the store a moment ago in
  // a directory only it can reach: no signature or version to check (it is
  // older by design).
  int rv = OpenCheckedArchive(&archive_, archive_path.c_str(), UpdateSettings{});
  if (rv == OK) rv = ApplyOpenArchive();
  archive_.CloseArchive();
  ReportOutcome(rv);
  return rv;
}

}  // namespace

int ApplyRollbackUpdate(const Invocation& invocation, const std::vector<DirectoryMode>& dir_modes) {
  UpdateRun run(invocation);
  int rv = run.RunRollback(dir_modes);
  run.End();
  return rv;
}

bool DoUpdate(const Invocation& invocation) {
  int rv;
  {
    UpdateRun run(invocation);
    rv = run.Run();
    // Last: until the outcome is on disk, a restart must find the journal
    // (or the swap's marker).
    run.End();
  }
  if (invocation.replace() && rv == OK) FinishReplace(invocation.install_dir);
  LOG("calling QuitProgressUI");
  QuitProgressUI();
  return rv == OK;
}
