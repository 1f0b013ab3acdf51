// SPDX-License-Identifier: MIT
// Extraction of archive items through the instance's two buffers or the
// read-ahead.
#include "archive/archive_extractor.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "archive/item_decoder.h"
#include "archive/read_ahead.h"
#include "common/disk_space.h"
#include "common/errors.h"
#include "common/raii.h"

namespace {

constexpr size_t kBufferSize = 0x40000;
constexpr size_t kFallbackBufferSize = 1024;

// Allocates `*buf` at kBufferSize bytes, or else at the fallback size, and
// sets `*size` to what it got. False when neither can be had.
bool AllocateBuffer(UniqueMalloc<unsigned char>* buf, size_t* size) {
  if (*buf) return true;
  for (size_t wanted : {kBufferSize, kFallbackBufferSize}) {
    buf->reset(static_cast<unsigned char*>(malloc(wanted)));
    if (*buf) {
      *size = wanted;
      return true;
    }
  }
  return false;
}

// Two threads decode ahead where there are two cores: with bzip2 the
// decoding is the bottleneck, and the writer needs little of a core.
unsigned ReadAheadThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 2u); }

}  // namespace

bool ArchiveExtractor::AllocateBuffers() {
  return AllocateBuffer(&in_buf_, &in_buf_size_) && AllocateBuffer(&out_buf_, &out_buf_size_);
}

int ArchiveExtractor::OpenArchive(const char* path) {
  if (archive) CloseArchive();
  if (!AllocateBuffers()) return ERR_ARCHIVE_MEMORY;
  archive = kab_open(path);
  return archive ? OK : ERR_READ;
}

ArchiveExtractor::ArchiveExtractor() = default;
ArchiveExtractor::~ArchiveExtractor() { CloseArchive(); }

int ArchiveExtractor::OpenArchiveStream(FILE* fp) {
  if (archive) CloseArchive();
  if (!AllocateBuffers()) {
    fclose(fp);
    return ERR_ARCHIVE_MEMORY;
  }
  archive = kab_open_stream(fp);
  return archive ? OK : ERR_READ;
}

void ArchiveExtractor::CloseArchive() {
  StopReadAhead();
  if (archive) {
    kab_close(archive);
    archive = nullptr;
  }
  in_buf_.reset();
  out_buf_.reset();
}

int ArchiveExtractor::ExtractFile(const char* name, const char* destination) {
  if (!archive) return ERR_ARCHIVE_NOT_OPEN;
  const KabItem* item = kab_find_item(archive, name);
  if (!item) return ERR_READ;
  // Only permission bits: an archive does not get to make set-id files.
  UniqueFd fd(creat(destination, item->flags & 0777));
  return ExtractToNewFile(item, std::move(fd), destination);
}

int ArchiveExtractor::ExtractFileAt(const char* name, int dir_fd, const char* leaf,
                                    const char* path) {
  if (!archive) return ERR_ARCHIVE_NOT_OPEN;
  const KabItem* item = kab_find_item(archive, name);
  if (!item) return ERR_READ;
  UniqueFd fd(openat(dir_fd, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     item->flags & 0777));
  return ExtractToNewFile(item, std::move(fd), path);
}

int ArchiveExtractor::ExtractToNewFile(const KabItem* item, UniqueFd fd, const char* path) {
  if (!fd) return ERR_WRITE;
  UniqueFile stream(fdopen(fd.get(), "wb"));
  if (!stream) return ERR_WRITE;
  fd.release();
  int rv = ExtractItem(item, stream.get(), path, {});
  // The last buffered bytes reach the file only at the close, so a full disk
  // may show only there; a file cut short must not count as extracted.
  if (fclose(stream.release()) != 0 && rv == OK) rv = ERR_WRITE;
  return rv;
}

int ArchiveExtractor::ExtractFileToStream(const char* name, FILE* stream, const char* path,
                                          const ChunkCheck& check) {
  if (!archive) return ERR_ARCHIVE_NOT_OPEN;
  const KabItem* item = kab_find_item(archive, name);
  if (!item) return ERR_READ;
  return ExtractItem(item, stream, path, check);
}

int ArchiveExtractor::ExtractItem(const KabItem* item, FILE* stream, const char* path,
                                  const ChunkCheck& check) {
  const DecodedSink write = [stream, path, &check](const unsigned char* data, size_t size) -> int {
    if (check) {
      const int verdict = check(data, size);
      if (verdict != OK) return verdict;
    }
    // Asked before each chunk, not once: what an item decompresses to is
    // known only by decompressing it.
    const int space = check_disk_space(fileno(stream), path, size);
    if (space != OK) return space;
    return fwrite(data, 1, size, stream) == size ? OK : ERR_WRITE;
  };
  if (read_ahead_ && read_ahead_->Expects(item)) return read_ahead_->Take(item, write);
  const DecodeBuffers buffers{in_buf_.get(), in_buf_size_, out_buf_.get(), out_buf_size_};
  return DecodeItem(archive, item, &read_lock_, buffers, write);
}

void ArchiveExtractor::StartReadAhead(const std::vector<const char*>& names) {
  StopReadAhead();
  if (!archive) return;
  std::vector<const KabItem*> items;
  for (const char* name : names) {
    if (const KabItem* item = kab_find_item(archive, name)) items.push_back(item);
  }
  ReadAhead::Limits limits;
  limits.threads = ReadAheadThreads();
  read_ahead_ = ReadAhead::Start(archive, &read_lock_, std::move(items), limits);
}

void ArchiveExtractor::StopReadAhead() { read_ahead_.reset(); }

int ArchiveExtractor::CheckArchiveOpen() const { return archive ? OK : ERR_ARCHIVE_NOT_OPEN; }

int ArchiveExtractor::LoadProductInfo(ProductInfo* info) {
  if (!archive) return ERR_ARCHIVE_NOT_OPEN;
  // The index reader and this block's reader share the stream's position.
  std::lock_guard<std::mutex> lock(read_lock_);
  return kab_load_product_info(archive, info) == 0 ? OK : ERR_PRODUCT_INFO;
}
