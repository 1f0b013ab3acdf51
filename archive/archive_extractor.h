// Extracts items of one open KAB archive through the bzip2 decompressor,
// chunk by chunk, into new files or open streams.
#pragma once

#include <cstdio>

#include "archive/kab.h"

class ArchiveExtractor {
 public:
  ArchiveExtractor() = default;
  ArchiveExtractor(const ArchiveExtractor&) = delete;
  ArchiveExtractor& operator=(const ArchiveExtractor&) = delete;
  ~ArchiveExtractor() { CloseArchive(); }

  // OK, ERR_ARCHIVE_MEMORY or ERR_READ.
  int OpenArchive(const char* path);
  // OpenArchive on a stream opened for reading, which the extractor owns
  // from here on (also when the open fails).
  int OpenArchiveStream(FILE* fp);
  void CloseArchive();

  // Creates `destination` with the item's permission bits and writes the
  // item's decompressed bytes into it.
  // OK, ERR_READ, ERR_WRITE, ERR_DECOMPRESS, ERR_EMPTY_CONTENT or ERR_ARCHIVE_NOT_OPEN.
  int ExtractFile(const char* name, const char* destination);
  // Writes the item's decompressed bytes into `stream`, which stays open.
  int ExtractFileToStream(const char* name, FILE* stream);

  int CheckArchiveOpen() const;
  // Channel and version check of the open archive. Null or empty accepted
  // channels accept any channel; an empty application version accepts any
  // version.
  int CheckProductInfo(const char* accepted_channels, const char* app_version);

 private:
  int ExtractItem(const KabItem* item, FILE* stream);

  KabArchive* archive = nullptr;

  // Shared by all instances: two extractions never run at once.
  static char* in_buf;
  static char* out_buf;
  static int in_buf_size;
  static int out_buf_size;
};

// The process's one extractor; closed at normal process exit.
extern ArchiveExtractor update_archive;
