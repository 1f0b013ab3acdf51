// Manifest reading and parsing: turns the instruction lines of a manifest
// (and of the installation's precomplete file) into actions of an ActionList.
#pragma once

class ActionList;

// Number of the next temporary patch file ("<update_dir>/<n>.patch").
extern int patch_counter;

// Reads a whole file into a new malloc'ed, NUL-terminated buffer owned by the
// caller (release with free). Null after logging why.
char* GetManifestContents(const char* path);

// Parses `text` in place and appends its actions to `list`. The actions point
// into `text`, which must outlive the list. OK or the first failure's code.
int ParseManifest(char* text, ActionList* list);

// Consumes the next quoted token at *cursor as a validated relative path;
// for a directory the trailing '/' is required and removed. Null after
// logging why.
char* get_valid_path(char** cursor, bool is_directory);

// Appends the removals listed by "precomplete" in the working directory.
int AddPreCompleteActions(ActionList* list);

// Appends removals for the whole tree below `path_token` (ending in '/').
int add_dir_entries(const char* path_token, ActionList* list);

// A new malloc'ed string: the path between double quotes. Null when memory
// is short.
char* quote_path(const char* path);
