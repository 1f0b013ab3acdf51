// SPDX-License-Identifier: MIT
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
// The update log is made durable first. The replacement is whole and
// durable when the call returns true, and a failure or power loss leaves
// the previous status: the text is written and flushed under the name
// "update.status.new", which then takes the status's name.
// A link at either name is replaced, never written through.
bool write_status_file(const char* text);
