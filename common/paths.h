// Every path the updater builds is formatted into a buffer of this size,
// terminator included; a longer result is cut without notice.
#pragma once

#include <cstddef>

constexpr std::size_t kPathBufferSize = 1024;
