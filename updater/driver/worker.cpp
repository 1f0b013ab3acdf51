// The worker thread: applies update.kab to the working directory (after
// staging a copy of the installation in a background update), or performs
// a replace request, and reports the outcome.
#include <cstdio>

#include "archive/archive_extractor.h"
#include "common/errors.h"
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
#include "updater/progress.h"
#include "updater/state/update_state.h"

namespace {

// Copies the installation into the staged directory, leaving out the staged
// directory itself and updates/0.
int StageInstallation() {
  char install_dir[kPathBufferSize];
  if (!get_install_dir(install_dir)) return ERR_NO_INSTALL_DIR;

  char skip_paths[2][kPathBufferSize];
  snprintf(skip_paths[0], kPathBufferSize, "%s/%s", install_dir, "updated");
  snprintf(skip_paths[1], kPathBufferSize, "%s/%s", install_dir, "updates/0");
  return ensure_copy_recursive(install_dir, apply_to_dir, skip_paths);
}

int ExtractManifest(const char* manifest_path) {
  int rv = update_archive.ExtractFile("updatev2.manifest", manifest_path);
  if (rv != OK) rv = update_archive.ExtractFile("update.manifest", manifest_path);
  if (rv != OK) LOG("DoUpdate: error extracting manifest file");
  return rv;
}

// The journal of this run; only a normal update changes the installation
// itself (a staged copy is thrown away when its update is interrupted).
Journal journal;

// Execute and Finish under the journal: written before the first change,
// marked committed once every new file is on disk.
int ExecuteJournaled(ActionList* list) {
  if (!background_update) {
    int rv = journal.Begin(*list);
    if (rv != OK) return rv;
  }
  int rv = list->Execute();
  if (rv == OK) rv = journal.MarkCommitted();
  list->Finish(rv);
  return rv;
}

// Parses the manifest and runs the action list's three phases.
int RunManifest(const char* manifest_path) {
  // The actions point into the text, so it is declared before the list and
  // released after it.
  UniqueMalloc<char> text = GetManifestContents(manifest_path);
  if (!text) {
    LOG("DoUpdate: error opening manifest file: %s", manifest_path);
    return ERR_READ;
  }
  ActionList list;
  int rv = ParseManifest(text.get(), &list);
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
  int rv = ExtractManifest(manifest_path);
  if (rv != OK) return rv;
  return RunManifest(manifest_path);
}

int ApplyUpdate() {
  char archive_path[kPathBufferSize];
  snprintf(archive_path, sizeof(archive_path), "%s/update.kab", update_dir);
  // Checked before anything is read from the archive or written anywhere,
  // the staged copy of a background update included.
  int rv = OpenCheckedArchive(archive_path, ReadUpdateSettings(SettingsPathOfThisProgram()));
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

}  // namespace

void* DoUpdate(void*) {
  int rv = replace_request ? PerformReplace() : ApplyUpdate();
  ReportOutcome(rv);
  // Last: until the outcome is on disk, a restart must find the journal
  // (or the swap's marker).
  journal.End();
  if (replace_request && rv == OK) FinishReplace();
  LOG("calling QuitProgressUI");
  QuitProgressUI();
  return nullptr;
}
