// SPDX-License-Identifier: MIT
// Opening update.kab for an update: with trusted keys or product settings
// the archive is first copied into a file only this process can reach, the
// copy's signatures and product information are checked, and every item is
// then read from that copy, so nobody can change the bytes between the
// check and their use. Without them it is read in place. Either way it is
// opened without following a link and only as a regular file.
//
// The product policy (which channels and versions an installation takes) is
// here too, not in the archive library, which only reads the block: `kab
// check` links this library for the same answer.
#pragma once

#include "archive/kab_format.h"
#include "updater/settings/update_settings.h"

class ArchiveExtractor;

// Opens the archive at `path` into `archive` and checks it against
// `settings`, logging why it refuses. OK; ERR_SIGNATURE (no valid signature
// by a trusted key, or unreadable trusted keys); ERR_PRODUCT_INFO,
// ERR_CHANNEL_MISMATCH or ERR_VERSION_DOWNGRADE; ERR_READ when the archive
// is a link, no regular file or unreadable, ERR_WRITE when it cannot be
// copied; ERR_ARCHIVE_MEMORY. On failure
// nothing outside this process has changed.
[[nodiscard]] int OpenCheckedArchive(ArchiveExtractor* archive, const char* path,
                                     const UpdateSettings& settings);

// A copy of the regular file `source` (exactly the size fstat gives it,
// from its start) in a new file that has no name (or lost it at once) in
// `directory`, open only in this process, positioned at its start. -1 with
// errno set when it cannot be made or `source` is no regular file.
[[nodiscard]] int CopyToPrivateFile(int source, const char* directory);

// The product policy on an archive's product information `info`: its
// channel must be one of `accepted_channels` (separated by blanks, commas
// or tabs; only the list's first 511 characters count; null or empty
// accepts any channel) and its version must not be lower than
// `app_version` (empty: any version). OK, ERR_CHANNEL_MISMATCH,
// ERR_VERSION_DOWNGRADE, or ERR_PRODUCT_INFO when `info` lacks a string.
[[nodiscard]] int CheckProductInfo(const ProductInfo& info, const char* accepted_channels,
                                   const char* app_version);
// CheckProductInfo on the archive open in `archive`; also
// ERR_ARCHIVE_NOT_OPEN, or ERR_PRODUCT_INFO when it has no readable product
// information block.
[[nodiscard]] int CheckArchiveProduct(ArchiveExtractor* archive, const char* accepted_channels,
                                      const char* app_version);
