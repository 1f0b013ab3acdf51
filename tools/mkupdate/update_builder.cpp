// SPDX-License-Identifier: MIT
#include "tools/mkupdate/update_builder.h"

#include <sys/stat.h>

#include "tools/common/scratch_dir.h"
#include "tools/mkupdate/archive_names.h"
#include "tools/mkupdate/assemble.h"
#include "tools/mkupdate/files.h"
#include "tools/mkupdate/jobs.h"
#include "tools/mkupdate/plan.h"
#include "tools/mkupdate/progress_bar.h"
#include "tools/mkupdate/signing.h"
#include "tools/mkupdate/tree.h"
#include "tools/mkupdate/verify.h"

namespace mkupdate {
namespace {

// Does the jobs of `plan`, assembles the archive beside `archive`, verifies
// it and only then renames it into place.
BuildResult Build(const std::string& old_root, const std::string& new_root,
                  const std::string& archive, const std::string& type, const UpdatePlan& plan,
                  const Refusals& refusals, const BuildOptions& options) {
  // Every early return below leaves ok false with error set; only the outcome of Commit at the end
  // can make it true.
  BuildResult result;
  // Without skip_unsupported, any refused entry fails the build before anything is written, with
  // one error line per entry; with it, the same lines become warnings and the plan goes ahead
  // without those entries.
  if (refusals.any() && !options.skip_unsupported) {
    result.error = refusals.JoinedLines();
    return result;
  }
  result.warnings = refusals.lines();
  // The scratch directory takes its name from the pending file's path, so the items are written in
  // the same directory as the archive and the archive's own name stays untouched until Commit.
  PendingFile pending(archive);
  tools::ScratchDir scratch(pending.path() + ".items-");
  if (!pending.ok() || !scratch.ok()) {
    result.error = SystemError("cannot create a temporary file beside", archive);
    return result;
  }
  // RunJobs writes each job's output into the scratch directory; AssembleManifest then reads it
  // there by the same path, so both calls must get scratch.path().
  const std::vector<JobResult> outcomes =
      RunJobs(plan.jobs, old_root, new_root, scratch.path(), options.codec, options.threads,
              options.progress ? StderrProgressBar() : ProgressObserver());
  std::string body;
  std::vector<ArchiveItem> items;
  if (!AssembleManifest(plan, outcomes, scratch.path(), &body, &items, &result.summary,
                        &result.error)) {
    return result;
  }
  // The updater fails an update without actions, so such an archive is useless.
  if (body.empty()) {
    result.error = "nothing to update: " + new_root + " holds the same files as " + old_root;
    return result;
  }
  // The archive is written under the pending name only; a failure here or in any later check
  // leaves whatever was at `archive` before.
  if (!WriteArchive(pending.path(), scratch.path(), type, body, items, options, &result.error)) {
    return result;
  }
  // Every configured seed must show up among the keys that signed the pending file; a single
  // missing signature fails the build before verification.
  if (KeysThatSigned(pending.path(), options.signing_seeds).size() !=
      options.signing_seeds.size()) {
    result.error = "the archive's signatures do not verify";
    return result;
  }
  const std::string updater =
      options.updater_path.empty() ? UpdaterBesideProgram() : options.updater_path;
  // The settings path is relative to the new tree: new_root "/tmp/new" with an empty settings_path
  // gives "/tmp/new/updater.ini".
  const std::string settings =
      new_root + "/" + (options.settings_path.empty() ? "updater.ini" : options.settings_path);
  // Verification runs on the pending file before Commit, so an archive the updater cannot apply
  // never replaces `archive`.
  if (options.verify &&
      !Verify(old_root, new_root, pending.path(), refusals, updater, settings, &result.error)) {
    return result;
  }
  struct stat st;
  // archive_size is recorded only when stat succeeds and otherwise stays 0; this does not affect
  // ok.
  if (stat(pending.path().c_str(), &st) == 0) result.summary.archive_size = st.st_size;
  result.ok = pending.Commit(&result.error);
  return result;
}

}  // namespace

BuildResult WritePrecomplete(const std::string& dir, const BuildOptions& options) {
  BuildResult result;
  Tree tree;
  if (!ScanTree(dir, &tree, &result.error)) return result;
  // A default TreeEntry is a file of size 0, and it overwrites any entry already scanned under
  // that name.
  tree[kPrecompleteName] = TreeEntry{};  // lists itself, also when written for the first time
  Refusals refusals(options.skip_unsupported);
  const Tree listed = PlanPrecomplete(tree, &refusals);
  if (refusals.any() && !options.skip_unsupported) {
    result.error = refusals.JoinedLines();
    return result;
  }
  result.warnings = refusals.lines();
  // Only the list file is written: there is no archive, verification or commit step for a
  // precomplete run.
  result.ok =
      WriteWholeFile(dir + "/" + kPrecompleteName, AsBytes(PrecompleteText(listed)), &result.error);
  return result;
}

BuildResult BuildCompleteUpdate(const std::string& new_dir, const std::string& archive,
                                const BuildOptions& options) {
  BuildResult result;
  Tree new_tree;
  if (!ScanTree(new_dir, &new_tree, &result.error)) return result;
  auto precomplete = new_tree.find(kPrecompleteName);
  // A directory or link with the precomplete name counts as missing too: only a regular file
  // passes.
  if (precomplete == new_tree.end() || precomplete->second.kind != EntryKind::kFile) {
    result.error = new_dir + "/" + kPrecompleteName +
                   " is missing: a complete update needs it (make it with 'mkupdate "
                   "precomplete " +
                   new_dir + "')";
    return result;
  }
  Refusals refusals(options.skip_unsupported);
  const UpdatePlan plan = PlanCompleteUpdate(new_tree, &refusals);
  // The empty old root makes Verify start from an empty installation, which is what a complete
  // update is applied to.
  return Build("", new_dir, archive, "complete", plan, refusals, options);
}

BuildResult BuildPartialUpdate(const std::string& old_dir, const std::string& new_dir,
                               const std::string& archive, const BuildOptions& options) {
  BuildResult result;
  Tree old_tree, new_tree;
  // The short circuit leaves the new tree unscanned when the old one fails, so error holds the
  // first failure only.
  if (!ScanTree(old_dir, &old_tree, &result.error) ||
      !ScanTree(new_dir, &new_tree, &result.error)) {
    return result;
  }
  Refusals refusals(options.skip_unsupported);
  const UpdatePlan plan = PlanPartialUpdate(old_tree, new_tree, &refusals);
  return Build(old_dir, new_dir, archive, "partial", plan, refusals, options);
}

}  // namespace mkupdate
