// Manifest reading and parsing: turns the instruction lines of a manifest
// into actions of an ActionList (the precomplete list and the tree walk are
// in updater/actions/precomplete.h).
#pragma once

#include "common/raii.h"

class ActionList;

// Reads a whole file into a new NUL-terminated buffer owned by the caller.
// Null after logging why.
UniqueMalloc<char> GetManifestContents(const char* path);

// Parses `text` in place and appends its actions to `list`. The actions point
// into `text`, which must outlive the list. OK or the first failure's code.
int ParseManifest(char* text, ActionList* list);

// Consumes the next quoted token at *cursor as a validated relative path;
// for a directory the trailing '/' is required and removed. Null after
// logging why.
char* get_valid_path(char** cursor, bool is_directory);
