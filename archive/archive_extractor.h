// Extracts items of one open KAB archive (bzip2, xz or zstd data, see
// item_decoder.h), chunk by chunk, into new files or open streams; items
// announced in advance are decoded ahead on other threads.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "archive/kab.h"

class ReadAhead;

class ArchiveExtractor {
 public:
  ArchiveExtractor();
  ArchiveExtractor(const ArchiveExtractor&) = delete;
  ArchiveExtractor& operator=(const ArchiveExtractor&) = delete;
  ~ArchiveExtractor();

  // OK, ERR_ARCHIVE_MEMORY or ERR_READ.
  int OpenArchive(const char* path);
  void CloseArchive();

  // Creates `destination` with the item's permission bits and writes the
  // item's decompressed bytes into it.
  // OK, ERR_READ, ERR_WRITE, ERR_DECOMPRESS, ERR_EMPTY_CONTENT or ERR_ARCHIVE_NOT_OPEN.
  int ExtractFile(const char* name, const char* destination);
  // Writes the item's decompressed bytes into `stream`, which stays open.
  int ExtractFileToStream(const char* name, FILE* stream);

  // Announces the items the next extractions will ask for, in that order
  // (names may repeat or be missing from the archive): other threads decode
  // them ahead while the caller writes. Extractions that ask for other
  // items, or skip some, still give exactly what they would without it.
  void StartReadAhead(const std::vector<const char*>& names);
  // Stops decoding ahead and drops what was decoded.
  void StopReadAhead();

  int CheckArchiveOpen() const;
  // Channel and version check of the open archive.
  int CheckProductInfo(const char* accepted_channels, const char* app_version);

 private:
  int ExtractItem(const KabItem* item, FILE* stream);

  KabArchive* archive = nullptr;
  // Reading the archive's stream is a seek and a read: one thread at a time.
  std::mutex read_lock_;
  std::unique_ptr<ReadAhead> read_ahead_;

  // Shared by all instances: two extractions never run at once.
  static char* in_buf;
  static char* out_buf;
  static int in_buf_size;
  static int out_buf_size;
};

// The process's one extractor; closed at normal process exit.
extern ArchiveExtractor update_archive;
