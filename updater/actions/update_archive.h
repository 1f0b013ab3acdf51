// SPDX-License-Identifier: MIT
// The updater's one archive extractor, shared by the driver and the actions.
// Temporary: it belongs in the run's context and goes there with the
// driver's rework; the archive library itself exports no extractor.
#pragma once

#include "archive/archive_extractor.h"

// Closed at normal process exit.
extern ArchiveExtractor update_archive;
