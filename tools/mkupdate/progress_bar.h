// SPDX-License-Identifier: MIT
// The progress bar mkupdate draws on standard error while the jobs run:
// "[####      ] 12/40 files  3.1/9.8 MB  0:07", redrawn in place.
#pragma once

#include "tools/mkupdate/jobs.h"

namespace mkupdate {

// An observer for RunJobs that draws the bar, timing from its creation, and
// ends the line on the last call.
ProgressObserver StderrProgressBar();

}  // namespace mkupdate
