// SPDX-License-Identifier: MIT
// The removals of a complete update (the installation's "precomplete" list)
// and of "rmrfdir" (a walk over the tree on disk at parse time).
#pragma once

#include "common/raii.h"

class ActionList;
struct UpdateContext;

// Appends the removals listed by "precomplete" in the working directory; the
// list adopts the file's text, which the actions point into. Nothing is
// appended in an OS update (`context.os_update`) or when the file does not
// exist. OK, ERR_READ or the first failing line's code.
[[nodiscard]] int AddPreCompleteActions(const UpdateContext& context, ActionList* list);

// Appends removals for the whole tree below `path_token` (ending in '/'),
// deepest entries first; the list adopts the quoted paths the actions point
// into. OK or the first failure's code.
[[nodiscard]] int add_dir_entries(const char* path_token, ActionList* list);

// The path between double quotes, as a new string owned by the caller; null
// when memory is short.
UniqueMalloc<char> quote_path(const char* path);
