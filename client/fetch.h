// SPDX-License-Identifier: MIT
// HTTP(S) and file URLs through libcurl: small documents read whole with a
// size limit, and an archive downloaded into a part file that survives a
// dropped connection or a killed client and is resumed with a Range request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zavc {

struct NetOptions {
  std::string proxy;       // empty: the standard environment variables
  std::string ca_file;     // HTTPS: the certificates trusted (empty: the system's)
  int stall_seconds = 30;  // below 1 KB/s for this long counts as a failure
  int retries = 5;         // failed attempts in a row without progress
};

enum class FetchStatus {
  kOk,
  kTooLarge,  // the document is larger than allowed
  kNetwork,   // unreachable, refused, cut, stalled, an HTTP error
};

// Reads the document at `url` into `body`, at most `limit` bytes (a larger
// one is not read further). Retries failures with a growing delay.
FetchStatus FetchDocument(const std::string& url, size_t limit, const NetOptions& options,
                          std::string* body, std::string* error);

enum class DownloadStatus {
  kOk,        // `part_path` holds exactly `size` bytes with the SHA-256 `sha256`
  kNetwork,   // the retries ran out; the part file is kept for the next run
  kMismatch,  // all `size` bytes arrived but their SHA-256 differs; the part is removed
  kFailed,    // a local failure (the part file cannot be written)
};

using Progress = std::function<void(uint64_t received, uint64_t total)>;

// Brings the part file at `part_path` to the `size` bytes of `url`: keeps
// and hashes what it holds already (a part longer than `size` starts over),
// asks for the rest with a Range request, never stores beyond `size` (a
// server that sends more is cut off), starts from 0 when the server ignores
// the range, and retries a dropped or stalled connection from where it
// stopped.
DownloadStatus DownloadToPart(const std::string& url, const std::string& part_path, uint64_t size,
                              const std::string& sha256, const NetOptions& options,
                              const Progress& progress, std::string* error);

}  // namespace zavc
