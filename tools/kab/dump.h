// SPDX-License-Identifier: MIT
// What `kab extract` does with an archive's items, apart from the archive
// library: writing each stored item to a file of its name.
#pragma once

#include "archive/kab_read.h"

/* Writes every item of the archive at `path`, as stored, to a file of the
 * item's name below the current directory. 0, or -1 at the first failure. */
int kab_dump_items(const char* path);
/* The kab_enum_items callback of kab_dump_items: writes one item to a file
 * of its name (refusing unsafe names), `data` unused. 0 or -1. */
int kab_test_callback(KabArchive* archive, const KabItem* item, void* data);
/* Creates every directory above the last '/' of the caller's writable
 * `path` with mode 0755, ignoring failures; the text is changed during the
 * call and restored. Always 0. */
int create_parent_dirs(char* path);
