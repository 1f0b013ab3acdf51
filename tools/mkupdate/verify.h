// SPDX-License-Identifier: MIT
// Verification of a written archive with the real updater: the old tree is
// copied to a scratch installation, the updater applies the archive to it
// as a plain, windowless update, and the result must equal the new tree
// (entries the plan refused, and directories that held only those, aside).
#pragma once

#include <string>

#include "tools/mkupdate/plan.h"

namespace mkupdate {

// "updater" in the directory of the running program, or, for an installed
// mkupdate, the updater template in ../lib/zav-updater/.
std::string UpdaterBesideProgram();

// Applies `archive` with a copy of the program `updater` to a scratch copy
// of `old_root` (an empty installation when `old_root` is empty) and
// compares the outcome with `new_root`. The copy runs with `settings_file`
// (the new tree's settings, or none when it does not exist) as its own
// settings, so it checks signatures, channel and version as the updated
// installation will. False and `error` set when the updater did not report
// success or the trees differ (one line per difference).
bool Verify(const std::string& old_root, const std::string& new_root, const std::string& archive,
            const Refusals& refusals, const std::string& updater, const std::string& settings_file,
            std::string* error);

// The differences between the tree at `result_root` and the one at
// `new_root`, each on a line of its own that starts with a line break;
// empty when they agree (refused entries aside).
std::string CompareTrees(const std::string& result_root, const std::string& new_root,
                         const Refusals& refusals);

}  // namespace mkupdate
