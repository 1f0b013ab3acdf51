// SPDX-License-Identifier: MIT
// Writing archives, refreshing their product information, and writing
// their items out as files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/kab_read.h"
#include "archive/kab_verify.h"
#include "archive/kab_write.h"
#include "archive/kab_writer_internal.h"
#include "common/big_endian.h"
#include "common/raii.h"

namespace {

constexpr size_t kCopyBufferSize = 4096;
constexpr uint32_t kIndexGrowth = 4096;
constexpr uint32_t kFirstBlockOffset = 24;  // after magic, index offset, size and two counts
constexpr uint32_t kSignatureEntrySize = 8 + KAB_SIGNATURE_ENTRY_LENGTH;
constexpr uint32_t kProductInfoBlockId = 1;

void ReportWithErrno(const char* message, const char* path) {
  int error = errno;
  fputs(message, stderr);
  errno = error;
  perror(path);
}

// Appends the file's bytes to `fp`; the number appended, or -1 when the file
// cannot be opened or a write is short. A read error ends the copy early.
int64_t ConcatFile(FILE* fp, const char* path) {
  UniqueFile in(fopen(path, "rb"));
  if (!in) {
    ReportWithErrno("ERROR: could not open file in kab_concat_file()\n", path);
    return -1;
  }
  char buffer[kCopyBufferSize];
  int64_t total = 0;
  while (size_t n = fread(buffer, 1, sizeof(buffer), in.get())) {
    if (fwrite(buffer, 1, n, fp) != n) return -1;
    total += static_cast<int64_t>(n);
  }
  return total;
}

// The growing index; owns its entries.
class Index {
 public:
  explicit Index(size_t signature_count) {
    builder_.next_offset =
        kFirstBlockOffset + static_cast<uint32_t>(signature_count) * kSignatureEntrySize;
  }
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  ~Index() { free(builder_.entries); }

  IndexBuilder* builder() { return &builder_; }

  // Appends an entry for data of `length` bytes at next_offset; false when
  // memory runs out.
  bool Add(const char* name, uint32_t length, uint32_t flags) {
    uint32_t name_size = static_cast<uint32_t>(strlen(name)) + 1;
    uint32_t need = 12 + name_size;
    if (builder_.capacity - builder_.used < need && !Grow(need)) return false;
    unsigned char* entry = builder_.entries + builder_.used;
    big_endian::PutU32(entry, builder_.next_offset);
    big_endian::PutU32(entry + 4, length);
    big_endian::PutU32(entry + 8, flags);
    memcpy(entry + 12, name, name_size);
    builder_.used += need;
    builder_.next_offset += length;
    return true;
  }

 private:
  // Grows to the next multiple of 4096 above the bytes needed.
  bool Grow(uint32_t need) {
    uint32_t capacity = ((builder_.used + need) & ~(kIndexGrowth - 1)) + kIndexGrowth;
    void* grown = realloc(builder_.entries, capacity);
    if (!grown) return false;
    builder_.entries = static_cast<unsigned char*>(grown);
    builder_.capacity = capacity;
    return true;
  }

  IndexBuilder builder_ = {};
};

// Magic, index offset and archive size (both filled in at the end), the
// signature entries (keys now, signatures once the file is hashed), one
// additional block.
bool WriteHeader(FILE* fp, Index* index, ProductInfo* info,
                 const unsigned char (*public_keys)[KAB_PUBLIC_KEY_SIZE], size_t signature_count) {
  static const unsigned char kStart[16] = {'K', 'A', 'B', '1'};
  if (fwrite(kStart, 1, sizeof(kStart), fp) != sizeof(kStart) ||
      !big_endian::WriteU32(fp, static_cast<uint32_t>(signature_count))) {
    return false;
  }
  static const unsigned char kNoSignature[KAB_SIGNATURE_SIZE] = {};
  for (size_t i = 0; i < signature_count; ++i) {
    if (!big_endian::WriteU32(fp, KAB_SIGNATURE_TAG) ||
        !big_endian::WriteU32(fp, KAB_SIGNATURE_ENTRY_LENGTH) ||
        fwrite(public_keys[i], 1, KAB_PUBLIC_KEY_SIZE, fp) != KAB_PUBLIC_KEY_SIZE ||
        fwrite(kNoSignature, 1, sizeof(kNoSignature), fp) != sizeof(kNoSignature)) {
      return false;
    }
  }
  return big_endian::WriteU32(fp, 1) && write_product_info_block(fp, index->builder(), info) == 0;
}

// Appends one item's data and index entry. Messages as the failure needs.
bool AddItem(FILE* fp, Index* index, const KabBuildItem& item) {
  struct stat st;
  if (stat(item.path, &st) != 0) {
    fprintf(stderr, "ERROR: file not found: %s\n", item.path);
    return false;
  }
  // Checked before copying, so that a huge file neither overflows the
  // offsets nor gets copied only to be thrown away.
  uint64_t end = uint64_t{index->builder()->next_offset} + static_cast<uint64_t>(st.st_size);
  if (end > KAB_MAX_ARCHIVE_SIZE) return false;
  auto length = static_cast<uint32_t>(st.st_size);
  if (!index->Add(item.name, length, item.flags)) return false;
  int64_t appended = ConcatFile(fp, item.path);
  if (appended < 0) return false;
  if (appended != st.st_size) {
    fprintf(stderr, "ERROR: file changed while it was added: %s\n", item.path);
    return false;
  }
  return true;
}

bool WriteIndexAndSizes(FILE* fp, Index* index) {
  const IndexBuilder& b = *index->builder();
  // With no items the index is empty, which no reader accepts.
  if (b.used == 0) return false;
  if (!big_endian::WriteU32(fp, b.used) || fwrite(b.entries, 1, b.used, fp) != b.used) {
    return false;
  }
  off_t length = ftello(fp);
  if (length < 0 || static_cast<uint64_t>(length) > KAB_MAX_ARCHIVE_SIZE) return false;
  return fseeko(fp, 4, SEEK_SET) == 0 && big_endian::WriteU32(fp, b.next_offset) &&
         big_endian::WriteU64(fp, uint64_t{b.next_offset} + b.used + 4);
}

// The file that a truncating open of `destination` would write: the end of
// its chain of links (a dangling link names the file such an open would
// create), or `destination` itself. False with errno ELOOP for a cycle.
bool ResolveLinks(const std::string& destination, std::string* resolved) {
  constexpr int kMaxLinks = 40;  // what the kernel follows before ELOOP
  std::string path = destination;
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      *resolved = path;
      return true;
    }
    std::vector<char> target(static_cast<size_t>(status.st_size > 0 ? status.st_size : 4096) + 1);
    ssize_t length = readlink(path.c_str(), target.data(), target.size() - 1);
    if (length < 0) return false;
    std::string next(target.data(), static_cast<size_t>(length));
    size_t slash = path.find_last_of('/');
    if (!next.empty() && next[0] != '/' && slash != std::string::npos)
      next = path.substr(0, slash + 1) + next;
    path = next;
  }
  errno = ELOOP;
  return false;
}

// Gives the new archive the existing file's permission bits and, where we
// may, its owner, as writing into that file would have kept them; set-id
// bits go, as a write would clear them. A new destination keeps the mode
// of a plain create.
bool KeepExistingMode(int fd, const std::string& existing) {
  struct stat status;
  if (stat(existing.c_str(), &status) != 0) return errno == ENOENT;
  bool other_owner = status.st_uid != geteuid() || status.st_gid != getegid();
  // An ordinary user may not give a file away: the archive then stays the
  // caller's, as a copy would.
  if (other_owner && fchown(fd, status.st_uid, status.st_gid) != 0) errno = 0;
  return fchmod(fd, status.st_mode & 0777) == 0;
}

// A new, empty file beside `destination` (the resolved file, not a link)
// with the mode the existing file has, or else the one a plain create
// would give; the archive is written there and renamed over the
// destination only when complete, so a failure never leaves a partial
// archive nor destroys an existing one.
FILE* CreateScratch(const std::string& destination, std::string* scratch) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *scratch = destination + ".part" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    // Read and write: signing hashes the finished archive before the rename.
    UniqueFd fd(open(scratch->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) {
      if (errno != EEXIST) return nullptr;
      continue;
    }
    FILE* fp = KeepExistingMode(fd.get(), destination) ? fdopen(fd.get(), "w+b") : nullptr;
    if (fp) {
      fd.release();
    } else {
      unlink(scratch->c_str());
    }
    return fp;
  }
  return nullptr;
}

bool WriteArchive(FILE* fp, int count, const KabBuildItem* items, ProductInfo* info,
                  const unsigned char (*public_keys)[KAB_PUBLIC_KEY_SIZE], size_t signature_count) {
  if (signature_count > KAB_MAX_SIGNATURES) return false;
  Index index(signature_count);
  if (!WriteHeader(fp, &index, info, public_keys, signature_count)) return false;
  for (int i = 0; i < count; ++i) {
    if (!AddItem(fp, &index, items[i])) return false;
  }
  return WriteIndexAndSizes(fp, &index);
}

// Walks `count` additional blocks from the stream's position and writes the
// new product information over the block of id 1.
int RewriteProductInfoBlock(FILE* fp, uint32_t count, ProductInfo* info) {
  for (uint32_t i = 0; i < count; ++i) {
    off_t header = ftello(fp);
    uint32_t size = 0;
    uint32_t id = 0;
    if (header < 0 || !big_endian::ReadU32(fp, &size) || !big_endian::ReadU32(fp, &id)) return -1;
    if (id == kProductInfoBlockId) {
      // Any other size would leave the blocks after it inconsistent.
      if (size != KAB_PRODUCT_INFO_BLOCK_SIZE) {
        fputs("ERROR: Product Information Block has an unexpected size\n", stderr);
        return -1;
      }
      if (fseeko(fp, header, SEEK_SET) != 0) {
        fputs("Could not seek back to Product Information Block\n", stderr);
        return -1;
      }
      if (write_product_info_block(fp, nullptr, info) != 0 || fflush(fp) != 0) {
        fputs("Could not concat Product Information Block\n", stderr);
        return -1;
      }
      return 0;
    }
    if (size < 8 || fseeko(fp, size - 8, SEEK_CUR) != 0) {
      fputs("ERROR: Could not seek past current block.\n", stderr);
      return -1;
    }
  }
  fputs("ERROR: Could not refresh because block does not exist\n", stderr);
  return -1;
}

}  // namespace

namespace kab_internal {

int BuildArchive(const char* destination, int count, const KabBuildItem* items, ProductInfo* info,
                 const unsigned char (*public_keys)[32], size_t signature_count,
                 const BeforeCommit& before_commit) {
  // A link at the destination keeps pointing where it did: the archive
  // replaces the file it names.
  std::string target;
  std::string scratch;
  UniqueFile fp(ResolveLinks(destination, &target) ? CreateScratch(target, &scratch) : nullptr);
  if (!fp) {
    fprintf(stderr, "ERROR: could not create target file: %s\n", destination);
    return -1;
  }
  bool written = WriteArchive(fp.get(), count, items, info, public_keys, signature_count);
  if (written && before_commit) {
    written = fflush(fp.get()) == 0 && before_commit(fileno(fp.get()));
  }
  if (fclose(fp.release()) != 0) written = false;
  if (written && rename(scratch.c_str(), target.c_str()) == 0) return 0;
  unlink(scratch.c_str());
  return -1;
}

}  // namespace kab_internal

extern "C" {

int write_product_info_block(FILE* fp, IndexBuilder* builder, ProductInfo* info) {
  if (!fp || !info || !info->channel || !info->version) return -1;
  size_t channel_size = strlen(info->channel) + 1;
  size_t version_size = strlen(info->version) + 1;
  if (channel_size > KAB_MAX_CHANNEL_LENGTH + 1 || version_size > KAB_MAX_VERSION_LENGTH + 1) {
    return -1;
  }
  if (builder) builder->next_offset += KAB_PRODUCT_INFO_BLOCK_SIZE;
  unsigned char block[KAB_PRODUCT_INFO_BLOCK_SIZE] = {};
  big_endian::PutU32(block, KAB_PRODUCT_INFO_BLOCK_SIZE);
  big_endian::PutU32(block + 4, kProductInfoBlockId);
  memcpy(block + 8, info->channel, channel_size);
  memcpy(block + 8 + channel_size, info->version, version_size);
  return fwrite(block, 1, sizeof(block), fp) == sizeof(block) ? 0 : -1;
}

int kab_concat_file(FILE* fp, const char* path) { return ConcatFile(fp, path) < 0 ? -1 : 0; }

int kab_build_items(const char* destination, int count, const KabBuildItem* items,
                    ProductInfo* info) {
  return kab_internal::BuildArchive(destination, count, items, info, nullptr, 0, nullptr);
}

int kab_build(const char* destination, int count, char** paths, ProductInfo* info) {
  std::vector<KabBuildItem> items;
  for (int i = 0; i < count; ++i) {
    struct stat st;
    // A file that cannot be examined is reported by kab_build_items.
    uint32_t flags = stat(paths[i], &st) == 0 ? (st.st_mode & 0777) : 0;
    items.push_back(KabBuildItem{paths[i], paths[i], flags});
  }
  return kab_build_items(destination, count, items.data(), info);
}

int refresh_product_info(const char* path, ProductInfo* info) {
  int has_signatures = 0;
  uint32_t signature_count = 0;
  int has_blocks = 0;
  uint32_t blocks_offset = 0;
  uint32_t block_count = 0;
  if (get_kab_file_info(path, &has_signatures, &signature_count, &has_blocks, &blocks_offset,
                        &block_count) != 0) {
    fputs("ERROR: Could not obtain KAB information.\n", stderr);
    return -1;
  }
  if (has_signatures && signature_count != 0) {
    fputs("ERROR: Cannot refresh a signed KAB\n", stderr);
    return -1;
  }
  UniqueFile fp(fopen(path, "r+b"));
  if (!fp) {
    fprintf(stderr, "ERROR: could not open target file: %s\n", path);
    return -1;
  }
  if (!has_blocks) block_count = 0;
  if (has_blocks && fseeko(fp.get(), blocks_offset, SEEK_SET) != 0) {
    fputs("ERROR: could not seek to additional blocks\n", stderr);
    return -1;
  }
  return RewriteProductInfoBlock(fp.get(), block_count, info);
}

}  // extern "C"
