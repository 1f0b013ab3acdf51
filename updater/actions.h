// SPDX-License-Identifier: MIT
// The actions of an update and the list that runs them in three phases.
//
// Each manifest instruction becomes one Action. The ActionList owns its
// actions and runs Prepare over all of them (checks and staging, nothing in
// the installation changes), then Execute (every change backed up first),
// then Finish (discard the backups, or undo every action from them). The
// phases report the progress percentage through UpdateProgressUI: 0 to 20,
// 20 to 95 and 95 to 100.
//
// Paths held by actions point into text they do not own: the manifest text
// (owned by the caller of ParseManifest, which must outlive the list) or
// texts adopted by the list itself (AdoptText).
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/raii.h"
#include "zdelta/exe/exe_patch.h"
#include "zdelta/zdelta10.h"

class ArchiveExtractor;

// What the actions of one update share: the open archive their items come
// from, the update directory that holds their temporary files, and the
// number of the next temporary patch file ("<update_dir>/<n>.patch"; each
// prepared PatchAction takes one).
struct UpdateContext {
  ArchiveExtractor* archive = nullptr;
  std::string update_dir;
  // The system's package manager owns what the precomplete list names.
  bool os_update = false;
  int patch_counter = 0;
};

class Action {
 public:
  Action() = default;
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;
  virtual ~Action() = default;

  // Reads the action's tokens from the rest of its manifest line (null when
  // the word ended the line). OK or ERR_PARSE.
  [[nodiscard]] virtual int Parse(char* line) = 0;
  // Checks and staging; changes nothing in the installation.
  [[nodiscard]] virtual int Prepare() = 0;
  // Makes the change, moving any old file to its backup first.
  [[nodiscard]] virtual int Execute() = 0;
  // `rollback` is the result of the Execute phase: nonzero undoes the
  // action's own step from its backup, zero discards the backup. The list
  // ignores the result.
  virtual int Finish(int rollback) = 0;

  // What the action will change, asked after Prepare for the intent journal:
  // the file Execute may replace, create or remove, and the directory Finish
  // removes. Null when there is none (also for an idle or skipped action).
  virtual const char* ChangedFile() const { return nullptr; }
  virtual const char* RemovedDir() const { return nullptr; }
  // A directory that must exist once the update is committed, even when an
  // earlier removal of the list (precomplete's "rmdir") took it.
  virtual const char* KeptDir() const { return nullptr; }
  // The archive item Prepare (asked before Prepare) or Execute (asked after
  // Prepare) will extract, so that it can be decoded ahead; null for none.
  // A guess that does not come true costs only time.
  virtual const char* PreparedItem() const { return nullptr; }
  virtual const char* ExecutedItem() const { return nullptr; }

  // Writes the new entry Execute puts in place under its temporary name,
  // ahead of the Execute phase, so that one flush of the file system makes
  // every such entry durable before the first rename. True when it did;
  // false when there is nothing to write ahead or it failed (then nothing
  // of it is left, and Execute writes it itself, logging any failure).
  virtual bool Stage() { return false; }
  // The name beside ChangedFile that Stage or Execute writes the new entry
  // to; null for none.
  virtual const char* TemporaryFile() const { return nullptr; }
  // Whether Execute puts a new file or link at ChangedFile in one rename,
  // keeping the old entry as the backup, so that a removal of the same path
  // earlier in the list need not move it away first.
  virtual bool ReplacesInPlace() const { return false; }
  // Called on a removal when a later action of the list replaces its path
  // in place, or keeps the directory: the removal then leaves the old entry
  // where it is.
  virtual void LeaveToLaterReplacement() {}

  int progress_cost = 1;  // weight in the Execute percentage
  Action* next = nullptr;
  // The update the action belongs to (set before Parse by ParseManifest);
  // the actions that extract items or write temporary files need it.
  UpdateContext* context = nullptr;
};

class ActionList {
 public:
  ActionList() = default;
  ActionList(const ActionList&) = delete;
  ActionList& operator=(const ActionList&) = delete;
  // Destroys every action in list order, then the adopted texts.
  ~ActionList();

  // Takes ownership of `action` and links it after the tail.
  void Append(std::unique_ptr<Action> action);
  // Takes ownership of a malloc'ed text that actions point into, so that it
  // lives exactly as long as the actions.
  void AdoptText(UniqueMalloc<char> text);

  // ERR_EMPTY_CONTENT for an empty list, else OK or the first failing
  // action's code (the actions after it are not prepared).
  [[nodiscard]] int Prepare();
  // Stages what can be staged, flushes it to disk once, then executes every
  // action. OK or the first failing action's code (logged as "### execution
  // failed").
  [[nodiscard]] int Execute();
  // Commits (rollback 0, in list order) or undoes every action (nonzero,
  // from the tail to the head, so that the later of two actions on one path
  // is undone first). True when the update was committed.
  bool Finish(int rollback);

  Action* head = nullptr;
  Action* tail = nullptr;
  int count = 0;

 private:
  std::vector<UniqueMalloc<char>> adopted_texts_;
};

// "add": writes the archive item named `path` to the file `path`.
class AddAction : public Action {
 public:
  [[nodiscard]] int Parse(char* line) override;
  [[nodiscard]] int Prepare() override;
  [[nodiscard]] int Execute() override;
  int Finish(int rollback) override;

  const char* ChangedFile() const override { return path; }
  const char* ExecutedItem() const override { return path; }
  bool Stage() override;
  const char* TemporaryFile() const override { return temporary_.c_str(); }
  bool ReplacesInPlace() const override { return true; }

  char* path = nullptr;
  bool added = false;  // the new entry is at the path

 protected:
  // Writes the new entry under the temporary name (creating the missing
  // directories above it), then renames it over the path, keeping the old
  // entry as the backup. OK or the first failure.
  [[nodiscard]] int ReplaceThroughTemporary();
  // Writes the new entry under the temporary name. OK or the failure.
  [[nodiscard]] int WriteTemporary();
  // Removes what Stage or Execute left under the temporary name.
  void RemoveTemporary();

  // Moves what stands at `path` to its backup (or creates the missing
  // directories above it), then calls WriteEntry. OK or the first failure.
  [[nodiscard]] int ReplaceEntry();
  // Writes the new entry `leaf` in the directory `dir_fd` (the path's own,
  // resolved beneath the installation), where nothing stands now.
  [[nodiscard]] virtual int WriteEntry(int dir_fd, const char* leaf);

  // Execute began writing a file where nothing stood before; a rollback
  // must remove it even when the extraction failed part way.
  bool created_ = false;
  // Length of the shallowest directory of `path` that did not exist before
  // Execute (0: none); a rollback removes the directories Execute created.
  size_t first_new_dir_length_ = 0;
  // This action's Execute moved the old file to its backup; only then may a
  // rollback put a backup back (one left by an earlier run is not ours).
  bool backed_up_ = false;
  std::string temporary_;    // TemporaryName(path), set at Parse
  bool staged_ = false;      // Stage wrote the new entry under temporary_
  bool dirs_known_ = false;  // first_new_dir_length_ was measured
};

// "add-if": an add that runs only when `test_path` exists at Prepare.
class AddIfAction : public AddAction {
 public:
  [[nodiscard]] int Parse(char* line) override;
  [[nodiscard]] int Prepare() override;
  [[nodiscard]] int Execute() override;
  int Finish(int rollback) override;
  const char* ChangedFile() const override { return test_path ? path : nullptr; }
  const char* ExecutedItem() const override { return test_path ? path : nullptr; }
  bool Stage() override { return test_path && AddAction::Stage(); }
  const char* TemporaryFile() const override { return test_path ? temporary_.c_str() : nullptr; }
  bool ReplacesInPlace() const override { return test_path != nullptr; }

  char* test_path = nullptr;  // null after Prepare when the action is idle
};

// "add-link": creates the symbolic link `path` with the target `target`, or
// replaces what stands there (a file, a link, a whole directory) by it. The
// target must be relative and, resolved from the link's directory, stay
// inside the installation: checked on the text at Parse (else ERR_PARSE),
// and again at Execute from where the link's directory really is (a
// directory above it may itself be a link), before anything changes there
// (else ERR_FILE_OPERATION).
class AddLinkAction : public AddAction {
 public:
  [[nodiscard]] int Parse(char* line) override;
  [[nodiscard]] int Prepare() override;
  [[nodiscard]] int Execute() override;
  int Finish(int rollback) override;

  char* target = nullptr;

 protected:
  [[nodiscard]] int WriteEntry(int dir_fd, const char* leaf) override;
};

// "add-dir": makes the empty directory `path` (mode 0755), replacing a file
// or link that stands there; idle when a directory is there already. At
// commit it makes the directory again if a removal of the old version's
// list (an "rmdir" of a complete update) took it.
class AddDirAction : public AddAction {
 public:
  [[nodiscard]] int Parse(char* line) override;
  [[nodiscard]] int Prepare() override;
  [[nodiscard]] int Execute() override;
  int Finish(int rollback) override;

  const char* ChangedFile() const override { return idle_ ? nullptr : path; }
  const char* KeptDir() const override { return path; }
  // A directory is made where it stands; there is nothing to write ahead.
  bool Stage() override { return false; }
  const char* TemporaryFile() const override { return nullptr; }
  bool ReplacesInPlace() const override { return false; }

 protected:
  [[nodiscard]] int WriteEntry(int dir_fd, const char* leaf) override;

 private:
  bool idle_ = false;  // a directory stood at the path at Prepare
};

// Whether the link target `target` stays inside the installation when
// resolved from a directory `depth` levels below its top (lexically: ".."
// climbs one level, "." and empty names stay). False for an empty or
// absolute target.
[[nodiscard]] bool LinkTargetStaysInside(const char* target, int depth);

// "remove": moves the file or symbolic link (never what it points to) to its
// backup at Execute, deletes it at Finish.
class RemoveFileAction : public Action {
 public:
  [[nodiscard]] int Parse(char* line) override;
  [[nodiscard]] int Prepare() override;
  [[nodiscard]] int Execute() override;
  int Finish(int rollback) override;

  // Null too when the file is left to a later replacement, which records it.
  const char* ChangedFile() const override { return skip || left_to_replacement_ ? nullptr : path; }
  void LeaveToLaterReplacement() override { left_to_replacement_ = true; }

  char* path = nullptr;
  int skip = 0;  // 1 once the file was found missing

 private:
  bool backed_up_ = false;  // Execute moved the file to its backup
  // A later add replaces the file in place and keeps its backup.
  bool left_to_replacement_ = false;
};

// "rmdir": removes the (by then empty) directory at Finish.
class RemoveDirAction : public Action {
 public:
  [[nodiscard]] int Parse(char* line) override;
  [[nodiscard]] int Prepare() override;
  [[nodiscard]] int Execute() override;
  int Finish(int rollback) override;

  const char* RemovedDir() const override { return skip || kept_ ? nullptr : path; }
  // An "add-dir" of the same path keeps the directory: it is never removed.
  void LeaveToLaterReplacement() override { kept_ = true; }

  char* path = nullptr;  // without the trailing '/'
  int skip = 0;

 private:
  bool kept_ = false;
};

// "patch": extracts a ZDELTA10 patch to "<update_dir>/<n>.patch" at Prepare
// and applies it to `path` at Execute after checking the file's length and
// CRC. Owns the temporary patch file and, during Execute, the old file's
// descriptor.
class PatchAction : public Action {
 public:
  ~PatchAction() override;

  [[nodiscard]] int Parse(char* line) override;
  [[nodiscard]] int Prepare() override;
  [[nodiscard]] int Execute() override;
  int Finish(int rollback) override;

  // Checks the length and CRC of the file to patch, open at `fd`, against
  // the header, reading it through a small buffer; on OK keeps `fd` as
  // source_file for the apply. OK, ERR_READ, ERR_FILE_OPERATION,
  // ERR_UPDATER_MEMORY or ERR_CRC_MISMATCH.
  [[nodiscard]] int LoadSourceFile(UniqueFd fd);
  const char* ChangedFile() const override { return path; }
  const char* PreparedItem() const override { return patch_item; }
  bool Stage() override;
  const char* TemporaryFile() const override { return temporary_.c_str(); }

  char* patch_item = nullptr;
  char* path = nullptr;
  int patch_index = -1;
  PatchHeader header = {};
  // A ZDELTX10 patch: its whole header (header above holds its ZDELTA10
  // fields, so the source checks stay the same).
  bool exe_form = false;
  ExePatchHeader exe_header;
  // The old file, from its check to the end of the apply: read where it
  // is needed rather than held in memory (a ZDELTX10 patch reads it
  // whole), and the same file whatever name it has meanwhile.
  UniqueFd source_file;
  std::string temp_patch_path;  // empty when no file is ours

 private:
  // Reads the old file, checks it and writes the patched file under the
  // temporary name. OK or the failure, logged.
  [[nodiscard]] int WriteTemporary();
  void RemoveTemporary();
  [[nodiscard]] int ApplyToNewFile(int dir_fd, const char* leaf, FILE* patch_file,
                                   const struct stat& old_status);
  // Reads either patch form's header into `header` (and `exe_header`).
  // OK, ERR_READ or ERR_PATCH_FORMAT.
  [[nodiscard]] int ReadHeader(FILE* patch_file);
  // The patch file that Prepare wrote, opened again; null after logging.
  UniqueFile OpenPatchFile();

 protected:
  std::string temporary_;  // TemporaryName(path), set at Parse

 private:
  bool backed_up_ = false;              // Execute moved the file to its backup
  bool staged_ = false;                 // Stage wrote the patched file
  struct stat patch_file_status_ = {};  // of the file Prepare created
};

// "patch-if": a patch that runs only when `test_path` exists at Prepare.
class PatchIfAction : public PatchAction {
 public:
  [[nodiscard]] int Parse(char* line) override;
  [[nodiscard]] int Prepare() override;
  [[nodiscard]] int Execute() override;
  int Finish(int rollback) override;
  const char* ChangedFile() const override { return test_path ? path : nullptr; }
  bool Stage() override { return test_path && PatchAction::Stage(); }
  const char* TemporaryFile() const override { return test_path ? temporary_.c_str() : nullptr; }

  char* test_path = nullptr;  // null after Prepare when the action is idle
};
