// SPDX-License-Identifier: MIT
// The archive writer as the signing code uses it; not part of the public
// interface.
#pragma once

#include <cstddef>
#include <functional>

#include "archive/kab_write.h"

namespace kab_internal {

// Called with the complete archive open for reading and writing, before it
// is renamed into place; false fails the build.
using BeforeCommit = std::function<bool(int fd)>;

// kab_build_items with `signature_count` Ed25519 entries reserved in the
// header: each holds its public key and 64 zero bytes until `before_commit`
// fills them.
int BuildArchive(const char* destination, int count, const KabBuildItem* items, ProductInfo* info,
                 const unsigned char (*public_keys)[32], size_t signature_count,
                 const BeforeCommit& before_commit);

}  // namespace kab_internal
