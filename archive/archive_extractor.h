// SPDX-License-Identifier: MIT
// Extracts items of one open KAB archive (bzip2, xz or zstd data, see
// item_decoder.h), chunk by chunk, into new files or open streams; items
// announced in advance are decoded ahead on other threads.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "archive/kab_read.h"
#include "common/raii.h"

class ReadAhead;

class ArchiveExtractor {
 public:
  ArchiveExtractor();
  ArchiveExtractor(const ArchiveExtractor&) = delete;
  ArchiveExtractor& operator=(const ArchiveExtractor&) = delete;
  ~ArchiveExtractor();

  // OK, ERR_ARCHIVE_MEMORY or ERR_READ.
  [[nodiscard]] int OpenArchive(const char* path);
  // OpenArchive on a stream opened for reading, which the extractor owns
  // from here on (also when the open fails).
  [[nodiscard]] int OpenArchiveStream(FILE* fp);
  void CloseArchive();

  // Creates `destination` with the item's permission bits and writes the
  // item's decompressed bytes into it.
  // OK, ERR_READ, ERR_WRITE, ERR_DECOMPRESS, ERR_EMPTY_CONTENT or ERR_ARCHIVE_NOT_OPEN.
  [[nodiscard]] int ExtractFile(const char* name, const char* destination);
  // Creates the new file `leaf` in the directory `dir_fd` (never through a
  // link, never over an existing entry: O_EXCL) with the item's permission
  // bits and writes the item into it; `path` names it in the log.
  // Same results as ExtractFile.
  [[nodiscard]] int ExtractFileAt(const char* name, int dir_fd, const char* leaf, const char* path);
  // Sees each decompressed chunk before it is written; a result other than
  // OK ends the extraction with that result.
  using ChunkCheck = std::function<int(const unsigned char* bytes, size_t count)>;
  // Writes the item's decompressed bytes into `stream`, which stays open;
  // `path` names the stream's file in the log. `check` may be empty.
  [[nodiscard]] int ExtractFileToStream(const char* name, FILE* stream,
                                        const char* path = "(stream)",
                                        const ChunkCheck& check = {});

  // Announces the items the next extractions will ask for, in that order
  // (names may repeat or be missing from the archive): other threads decode
  // them ahead while the caller writes. Extractions that ask for other
  // items, or skip some, still give exactly what they would without it.
  void StartReadAhead(const std::vector<const char*>& names);
  // Stops decoding ahead and drops what was decoded.
  void StopReadAhead();

  [[nodiscard]] int CheckArchiveOpen() const;
  // Fills `info` with the open archive's channel and version, new heap
  // strings owned by the caller (free_product_info). OK, ERR_ARCHIVE_NOT_OPEN,
  // or ERR_PRODUCT_INFO with `info` untouched when the archive has no
  // readable product information block.
  [[nodiscard]] int LoadProductInfo(ProductInfo* info);

 private:
  // Writes the item into the new file `fd` (invalid: the creation failed,
  // ERR_WRITE) and closes it.
  [[nodiscard]] int ExtractToNewFile(const KabItem* item, UniqueFd fd, const char* path);
  // Writing stops with ERR_WRITE (and a log line) once the file system of
  // `stream` would keep less than the reserve of common/disk_space.h free.
  [[nodiscard]] int ExtractItem(const KabItem* item, FILE* stream, const char* path,
                                const ChunkCheck& check);

  // Allocates both buffers if they are not there yet (each at its full
  // size, or else at a small fallback size). False when neither size can be
  // had.
  bool AllocateBuffers();

  KabArchive* archive = nullptr;
  // Reading the archive's stream is a seek and a read: one thread at a time.
  std::mutex read_lock_;
  std::unique_ptr<ReadAhead> read_ahead_;

  // This instance's decoding buffers, released with the archive: another
  // extractor's close never takes them away.
  UniqueMalloc<unsigned char> in_buf_;
  UniqueMalloc<unsigned char> out_buf_;
  size_t in_buf_size_ = 0;
  size_t out_buf_size_ = 0;
};
