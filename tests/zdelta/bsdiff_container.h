// SPDX-License-Identifier: MIT
// Rewrites a patch made by Debian's bsdiff as a ZDELTA10 patch, so that an
// independent generator's output can be applied with apply_patch.
#pragma once

#include <string>

// `container` is the whole bsdiff file, `source` the file it was made
// against. Returns an empty string and fills `zdelta`, or says what is wrong.
std::string ConvertBsdiffToZdelta(const std::string& container, const std::string& source,
                                  std::string* zdelta);
