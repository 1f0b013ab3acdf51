// SPDX-License-Identifier: MIT
// Whole-file reads and writes for mkupdate, and the rule that an output
// (an archive, a patch, a rebuilt file) appears under its name only once it
// is complete.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace mkupdate {

// "<what> <path>: <strerror(errno)>", the form of every system error message.
std::string SystemError(const std::string& what, const std::string& path);

// The bytes of `text`, for the byte-oriented writers.
std::span<const unsigned char> AsBytes(const std::string& text);

// A file under a temporary name beside its destination, renamed into place
// by Commit and removed otherwise, so a failed run leaves nothing behind.
class PendingFile {
 public:
  // Creates the temporary file (".mkupdate-XXXXXX" in the destination's
  // directory); ok() tells whether that worked.
  explicit PendingFile(const std::string& destination);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // Makes the file readable by all (0644) and renames it to the
  // destination; false and `error` set when the rename fails.
  bool Commit(std::string* error);

 private:
  std::string destination_;
  std::string path_;
};

// Reads a whole file; false and `error` set when it cannot.
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>* data, std::string* error);

// Creates or truncates `path` and writes `data` to it; false and `error`
// set when it cannot.
bool WriteWholeFile(const std::string& path, std::span<const unsigned char> data,
                    std::string* error);

// Writes `data` to a temporary file beside `path` and renames it to `path`,
// so that `path` is never left half written.
bool WriteFileReplacing(const std::string& path, std::span<const unsigned char> data,
                        std::string* error);

}  // namespace mkupdate
