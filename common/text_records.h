// SPDX-License-Identifier: MIT
// Small text records the updater keeps on disk (the journal, the previous
// version's record, the status): a path as one field of a line, and a
// write that does not stop short.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Paths may hold any byte but NUL: a backslash and a line break are
// escaped, so that one path is one line.
std::string EscapeField(const std::string& text);
// The inverse of EscapeField.
std::string UnescapeField(const std::string& text);

// Appends everything left to read from `fd` to `text`, retrying after
// signals; false with errno set on a failed read.
[[nodiscard]] bool ReadAll(int fd, std::string* text);

// Replaces `data` with the whole content of the file at `path` (links
// followed), read to its end; false with errno set when it cannot be opened
// or read.
[[nodiscard]] bool ReadWholeFile(const char* path, std::vector<unsigned char>* data);

// Writes all `length` bytes to `fd`, retrying after signals; false with
// errno set on any failure.
[[nodiscard]] bool WriteAll(int fd, const char* data, size_t length);
inline bool WriteAll(int fd, const std::string& text) {
  return WriteAll(fd, text.data(), text.size());
}
