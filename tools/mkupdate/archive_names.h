// SPDX-License-Identifier: MIT
// Names of the items and files an update is made of besides the
// installation's own files.
#pragma once

namespace mkupdate {

// The manifest items, with the type line ("updatev2.manifest") and without
// it ("update.manifest").
inline constexpr const char* kManifestV2Name = "updatev2.manifest";
inline constexpr const char* kManifestName = "update.manifest";
// The list of what a later complete update removes, kept in the tree itself.
inline constexpr const char* kPrecompleteName = "precomplete";

}  // namespace mkupdate
