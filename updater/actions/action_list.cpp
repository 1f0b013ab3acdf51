// SPDX-License-Identifier: MIT
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive/archive_extractor.h"
#include "common/errors.h"
#include "common/update_log.h"
#include "updater/actions.h"
#include "updater/fileops.h"
#include "updater/progress.h"

ActionList::~ActionList() {
  Action* action = head;
  while (action) {
    Action* following = action->next;
    delete action;
    action = following;
  }
}

void ActionList::Append(std::unique_ptr<Action> owned) {
  // From here the list's links own the action; the destructor deletes it.
  Action* action = owned.release();
  if (tail) {
    tail->next = action;
  } else {
    head = action;
  }
  tail = action;
  count++;
}

void ActionList::AdoptText(UniqueMalloc<char> text) { adopted_texts_.push_back(std::move(text)); }

namespace {

// Decodes the items a phase will extract ahead of it, for as long as the
// object lives.
class PhaseReadAhead {
 public:
  PhaseReadAhead(const Action* head, const char* (Action::*item)() const) {
    std::vector<const char*> names;
    for (const Action* action = head; action; action = action->next) {
      const char* name = (action->*item)();
      if (!name || !action->context || !action->context->archive) continue;
      archive_ = action->context->archive;
      names.push_back(name);
    }
    if (!names.empty()) archive_->StartReadAhead(names);
  }
  ~PhaseReadAhead() {
    if (archive_) archive_->StopReadAhead();
  }
  PhaseReadAhead(const PhaseReadAhead&) = delete;
  PhaseReadAhead& operator=(const PhaseReadAhead&) = delete;

 private:
  // The archive the phase's items come from (one per update).
  ArchiveExtractor* archive_ = nullptr;
};

// Whether `path` or a directory above it is in `changed`.
bool ChangedAtOrAbove(const std::set<std::string>& changed, const char* path) {
  std::string prefix = path;
  while (true) {
    if (changed.count(prefix)) return true;
    size_t slash = prefix.rfind('/');
    if (slash == std::string::npos) return false;
    prefix.resize(slash);
  }
}

// Lets every removal that a later add replaces in place leave the old entry
// where it is, so that the path is never empty between the two, and every
// directory removal of a directory an "add-dir" keeps leave it.
void LeaveRemovalsToReplacements(Action* head) {
  std::vector<Action*> order;
  std::set<std::string> kept_dirs;
  for (Action* action = head; action; action = action->next) {
    order.push_back(action);
    if (const char* dir = action->KeptDir()) kept_dirs.insert(dir);
  }
  // A directory both versions have is never removed, not even for a moment.
  for (Action* action : order) {
    if (action->RemovedDir() && kept_dirs.count(action->RemovedDir())) {
      action->LeaveToLaterReplacement();
    }
  }
  std::map<std::string, bool> replaced_next;  // path -> its next change is in place
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const char* path = (*it)->ChangedFile();
    if (!path) continue;
    auto next = replaced_next.find(path);
    if (next != replaced_next.end() && next->second && !(*it)->ReplacesInPlace() &&
        !(*it)->KeptDir() && !(*it)->TemporaryFile()) {
      (*it)->LeaveToLaterReplacement();
      continue;  // the removal does nothing now; the replacement stays next
    }
    replaced_next[path] = (*it)->ReplacesInPlace();
  }
}

// Writes ahead every new entry whose path no earlier action changes (nor a
// directory above it), quietly, then makes them durable with one flush.
// OK, or ERR_WRITE when the flush failed.
int StageAll(Action* head) {
  std::set<std::string> changed;
  bool staged = false;
  GetUpdateLog().SetMuted(true);
  for (Action* action = head; action; action = action->next) {
    const char* path = action->ChangedFile();
    if (!path) continue;
    if (action->TemporaryFile() && !ChangedAtOrAbove(changed, path)) {
      staged = action->Stage() || staged;
    }
    changed.insert(path);
  }
  GetUpdateLog().SetMuted(false);
  return staged && flush_file_system(".") != 0 ? ERR_WRITE : OK;
}

}  // namespace

int ActionList::Prepare() {
  if (count == 0) {
    LOG("empty action list");
    return ERR_EMPTY_CONTENT;
  }
  PhaseReadAhead read_ahead(head, &Action::PreparedItem);
  int i = 0;
  for (Action* action = head; action; action = action->next) {
    int rv = action->Prepare();
    if (rv != OK) return rv;
    i++;
    UpdateProgressUI(static_cast<float>(i) / static_cast<float>(count) * 20.0f);
  }
  LeaveRemovalsToReplacements(head);
  return OK;
}

int ActionList::Execute() {
  int sum = 0;
  for (Action* action = head; action; action = action->next) sum += action->progress_cost;

  PhaseReadAhead read_ahead(head, &Action::ExecutedItem);
  if (StageAll(head) != OK) {
    LOG("### execution failed");
    return ERR_WRITE;
  }
  int done = 0;
  for (Action* action = head; action; action = action->next) {
    int rv = action->Execute();
    if (rv != OK) {
      LOG("### execution failed");
      return rv;
    }
    done += action->progress_cost;
    // With every cost 0 there is nothing to divide by: the phase is simply over.
    float percent =
        sum == 0 ? 95.0f : static_cast<float>(done) / static_cast<float>(sum) * 75.0f + 20.0f;
    UpdateProgressUI(percent);
  }
  return OK;
}

bool ActionList::Finish(int rollback) {
  std::vector<Action*> order;
  order.reserve(count);
  for (Action* action = head; action; action = action->next) order.push_back(action);
  // Undo from the tail: when two actions touched one path (a precomplete
  // removal and the add of the same file), the later one must be undone
  // first so that the earlier one's backup is what ends up at the path.
  if (rollback) std::reverse(order.begin(), order.end());
  // Committing deletes the backups: the new files must be on disk first, or
  // a power loss could leave them empty with the old versions gone. Best
  // effort: a failed flush is logged and the update goes on.
  if (rollback == 0) static_cast<void>(flush_file_system("."));

  int i = 0;
  for (Action* action : order) {
    i++;
    action->Finish(rollback);
    UpdateProgressUI(static_cast<float>(i) / static_cast<float>(count) * 5.0f + 95.0f);
  }
  return rollback == 0;
}
