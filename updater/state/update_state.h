// The global update state that main sets before the worker starts, and the
// status file that tells the calling application how far the update got.
#pragma once

#include "common/paths.h"

// Argument 1 of the command line itself: the update directory.
extern const char* update_dir;
// Argument 2, at most 1023 characters, one trailing slash removed.
extern char apply_to_dir[kPathBufferSize];
// Mode flags; background_update and replace_request are never both set.
extern bool background_update;
extern bool replace_request;
extern bool os_update;
// Set by a successful Finish phase or replace; read by main after the join.
extern bool update_succeeded;

// Replaces "<update_dir>/update.status" with a new file holding `text` (no
// terminator added), creating missing directories above it with mode 0755.
// A link at that name is removed, never written through.
// Returns true when the whole text was written.
bool write_status_file(const char* text);
