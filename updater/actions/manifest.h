// SPDX-License-Identifier: MIT
// Manifest reading and parsing: turns the instruction lines of a manifest
// into actions of an ActionList (the precomplete list and the tree walk are
// in updater/actions/precomplete.h).
#pragma once

#include <cstddef>

#include "common/raii.h"

class ActionList;
class ArchiveExtractor;
struct UpdateContext;

// The largest manifest (or precomplete list) the updater reads, in bytes. A
// real one is a few hundred kilobytes; the limit keeps a small archive from
// filling memory and disk with a huge one.
constexpr size_t kMaxManifestSize = size_t{64} << 20;

// Reads the whole open file `fd` (from its start; `path` is for the log)
// into a new NUL-terminated buffer in `*text`. OK, ERR_PARSE for a file
// above kMaxManifestSize (refused before anything is read), ERR_READ or
// ERR_UPDATER_MEMORY, after logging why.
[[nodiscard]] int ReadManifestFile(int fd, const char* path, UniqueMalloc<char>* text);

// ReadManifestFile on the file at `path`; ERR_READ when it cannot be opened.
[[nodiscard]] int ReadManifestPath(const char* path, UniqueMalloc<char>* text);

// Reads a whole file into a new NUL-terminated buffer owned by the caller
// (ReadManifestPath without the code). Null after logging why.
UniqueMalloc<char> GetManifestContents(const char* path);

// Writes the manifest item of the open `archive` ("updatev2.manifest", else
// "update.manifest") into the open file `fd` (at `path`, for the log) from
// its start. A manifest that grows beyond kMaxManifestSize fails with
// ERR_PARSE as soon as it does, with no more than that written; other
// failures with the extractor's code. Logs why it failed.
[[nodiscard]] int ExtractManifest(ArchiveExtractor* archive, int fd, const char* path);

// Parses `text` in place and appends its actions to `list`, each with
// `context` (the update's archive and directory, which must outlive the
// list). The actions point into `text`, which must outlive the list too. OK
// or the first failure's code.
[[nodiscard]] int ParseManifest(char* text, UpdateContext* context, ActionList* list);

// Consumes the next quoted token at *cursor as a validated relative path of
// at most kPathBufferSize - 1 bytes; for a directory the trailing '/' is
// required and removed. Null after
// logging why.
char* get_valid_path(char** cursor, bool is_directory);
