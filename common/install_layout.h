// SPDX-License-Identifier: MIT
// The names the updater keeps for itself in an installation and beside the
// files it changes. Every component builds them here, so that the updater,
// recovery, the previous-version store and the archive producer agree on
// them, and a manifest can be refused for naming any of them.
#pragma once

#include <string>
#include <string_view>

namespace install_layout {

// Appended to a file's path for the backup the update keeps until Finish.
inline constexpr std::string_view kBackupSuffix = ".zav-backup";
// At the top of the installation: the journal of the update in progress.
inline constexpr std::string_view kJournalName = ".zav-journal";
// At the top of the installation: the store of the previous version.
inline constexpr std::string_view kPreviousStoreName = ".zav-previous";
// At the top of the installation: the marker of a directory swap under way.
inline constexpr std::string_view kReplaceMarkerName = ".zav-replacing";
// Appended to a file's path for the new version written beside it, made
// durable, then renamed over the path in one step.
inline constexpr std::string_view kTemporarySuffix = ".zav-new";
// Inside the installation: the staged copy a background update builds.
inline constexpr std::string_view kStagedDirName = "updated";
// Inside the installation: the update directory that staged copies leave out.
inline constexpr std::string_view kUpdateDirName = "updates/0";

// PATH followed by the backup suffix.
inline std::string BackupName(std::string_view path) {
  std::string name(path);
  name += kBackupSuffix;
  return name;
}

// PATH followed by the temporary suffix: the same directory, so that the
// rename that puts the new version in place never crosses file systems.
inline std::string TemporaryName(std::string_view path) {
  std::string name(path);
  name += kTemporarySuffix;
  return name;
}

// DIR/NAME, for the names above inside an installation or update directory.
inline std::string InDir(std::string_view dir, std::string_view name) {
  std::string path(dir);
  path += '/';
  path += name;
  return path;
}

}  // namespace install_layout
