// SPDX-License-Identifier: MIT
// Helpers shared by the parts of the previous-version store; not for use
// outside updater/previous/.
#pragma once

#include <string>

#include "common/raii.h"
#include "updater/previous/previous.h"

namespace previous_store {

constexpr char kRecordName[] = "record";
constexpr char kConfirmedName[] = "confirmed";
constexpr char kFilesName[] = "files";
constexpr char kWorkName[] = "work";

// openat of a directory that is not a link; an invalid descriptor otherwise.
UniqueFd OpenDirAt(int dir_fd, const char* name);

// The installation's store when it is a directory (not a link) owned by the
// updater's effective user and closed to everyone else; else invalid (and
// logged when it exists but is not ours).
UniqueFd OpenTrustedStore(const char* install_dir);

// Removes `name` in `dir_fd` and everything below it, every step through
// descriptors: a link is removed, never followed. 0 or -1.
int RemoveTreeAt(int dir_fd, const char* name);

// Writes `name` in `dir_fd` through a temporary file and a rename, both
// flushed: the file is either absent, the old one or complete.
bool WriteFileAtomically(int dir_fd, const char* name, const std::string& text);

bool WriteRecord(int store_fd, const PreviousRecord& record);

// Replaces whatever stands at the store's name in `install_fd` by a new
// empty store (mode 0700). Invalid on failure.
UniqueFd CreateStore(int install_fd);

}  // namespace previous_store
