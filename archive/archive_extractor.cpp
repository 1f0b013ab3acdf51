// Extraction of archive items, each one bzip2 stream, through two
// class-wide buffers; and the channel and version check of the open archive.
#include "archive/archive_extractor.h"

#include <bzlib.h>
#include <fcntl.h>
#include <string.h>

#include <cstdlib>

#include "common/disk_space.h"
#include "common/errors.h"
#include "common/raii.h"

ArchiveExtractor update_archive;

char* ArchiveExtractor::in_buf = nullptr;
char* ArchiveExtractor::out_buf = nullptr;
int ArchiveExtractor::in_buf_size = 0x40000;
int ArchiveExtractor::out_buf_size = 0x40000;

namespace {

constexpr int kFallbackBufferSize = 1024;
constexpr size_t kAcceptedChannelsSize = 512;

// Allocates `*buf` at `*size` bytes, or else at the fallback size, which
// then stays for the rest of the process. False when neither can be had.
bool AllocateBuffer(char** buf, int* size) {
  if (*buf) return true;
  *buf = static_cast<char*>(malloc(static_cast<size_t>(*size)));
  if (*buf) return true;
  *size = kFallbackBufferSize;
  *buf = static_cast<char*>(malloc(static_cast<size_t>(*size)));
  return *buf != nullptr;
}

// The decompressor's state, ended on every return path.
class Decompressor {
 public:
  Decompressor() { initialised_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK; }
  ~Decompressor() {
    if (initialised_) BZ2_bzDecompressEnd(&stream_);
  }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  bool initialised() const { return initialised_; }
  bz_stream* stream() { return &stream_; }

 private:
  bz_stream stream_ = {};
  bool initialised_ = false;
};

// True when `channel` is one of the accepted channels, separated by blanks,
// commas or tabs; only the first 511 characters of the list count.
bool ChannelAccepted(const char* accepted_channels, const char* channel) {
  char list[kAcceptedChannelsSize] = {};
  strncpy(list, accepted_channels, sizeof(list) - 1);
  char* position = nullptr;
  for (char* token = strtok_r(list, " ,\t", &position); token;
       token = strtok_r(nullptr, " ,\t", &position)) {
    if (strcmp(token, channel) == 0) return true;
  }
  return false;
}

}  // namespace

int ArchiveExtractor::OpenArchive(const char* path) {
  if (archive) CloseArchive();
  if (!AllocateBuffer(&in_buf, &in_buf_size)) return ERR_ARCHIVE_MEMORY;
  if (!AllocateBuffer(&out_buf, &out_buf_size)) return ERR_ARCHIVE_MEMORY;
  archive = kab_open(path);
  return archive ? OK : ERR_READ;
}

int ArchiveExtractor::OpenArchiveStream(FILE* fp) {
  if (archive) CloseArchive();
  if (!AllocateBuffer(&in_buf, &in_buf_size) || !AllocateBuffer(&out_buf, &out_buf_size)) {
    fclose(fp);
    return ERR_ARCHIVE_MEMORY;
  }
  archive = kab_open_stream(fp);
  return archive ? OK : ERR_READ;
}

void ArchiveExtractor::CloseArchive() {
  if (archive) {
    kab_close(archive);
    archive = nullptr;
  }
  free(in_buf);
  in_buf = nullptr;
  free(out_buf);
  out_buf = nullptr;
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
  Decompressor decompressor;
  if (!decompressor.initialised()) return ERR_DECOMPRESS;
  if (item->length == 0) return ERR_EMPTY_CONTENT;
  bz_stream* bz = decompressor.stream();
  uint32_t consumed = 0;
  while (true) {
    if (consumed < item->length && bz->avail_in == 0) {
      int n = kab_read(archive, item, static_cast<int32_t>(consumed), in_buf, in_buf_size);
      if (n <= 0) return ERR_READ;
      consumed += static_cast<uint32_t>(n);
      bz->next_in = in_buf;
      bz->avail_in = static_cast<unsigned>(n);
    }
    bz->next_out = out_buf;
    bz->avail_out = static_cast<unsigned>(out_buf_size);
    int rv = BZ2_bzDecompress(bz);
    if (rv != BZ_OK && rv != BZ_STREAM_END) return ERR_DECOMPRESS;
    size_t produced = static_cast<size_t>(out_buf_size) - bz->avail_out;
    if (produced > 0) {
      if (check) {
        int verdict = check(reinterpret_cast<const unsigned char*>(out_buf), produced);
        if (verdict != OK) return verdict;
      }
      // Asked before each chunk, not once: what an item decompresses to is
      // known only by decompressing it.
      int space = check_disk_space(fileno(stream), path, produced);
      if (space != OK) return space;
      if (fwrite(out_buf, 1, produced, stream) != produced) return ERR_WRITE;
    }
    if (rv == BZ_STREAM_END) return OK;
    // Every item byte handed over and still no end: the stream was cut short.
    if (consumed == item->length && bz->avail_in == 0 && produced == 0) return ERR_DECOMPRESS;
  }
}

int ArchiveExtractor::CheckArchiveOpen() const { return archive ? OK : ERR_ARCHIVE_NOT_OPEN; }

int ArchiveExtractor::CheckProductInfo(const char* accepted_channels, const char* app_version) {
  if (!archive) return ERR_ARCHIVE_NOT_OPEN;
  ProductInfo info = {};
  if (kab_load_product_info(archive, &info) != 0) return ERR_PRODUCT_INFO;
  int result = OK;
  if (accepted_channels && *accepted_channels &&
      !ChannelAccepted(accepted_channels, info.channel)) {
    result = ERR_CHANNEL_MISMATCH;
  } else if (app_version && *app_version && compare_versions(app_version, info.version) == 1) {
    result = ERR_VERSION_DOWNGRADE;
  }
  free_product_info(&info);
  return result;
}
