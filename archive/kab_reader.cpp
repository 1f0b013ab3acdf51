// SPDX-License-Identifier: MIT
// The index reader: opening an archive, its hash table of items, lookups
// and reads of item data.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "archive/kab_read.h"
#include "common/big_endian.h"
#include "common/raii.h"

namespace {

constexpr char kMagic[4] = {'K', 'A', 'B', '1'};
// offset, length and flags, then at least one name byte and its NUL.
constexpr uint32_t kEntryHeaderSize = 12;
constexpr uint32_t kSmallestEntry = kEntryHeaderSize + 2;

// The last item of each bucket while the index is read: appending at the
// tail keeps every chain in index order (the first of two equal names is
// found first) without walking the chain, so an index of n entries is read
// in O(n) however its names fall into the buckets.
struct BucketTails {
  KabItem* last[KAB_BUCKET_COUNT] = {};
};

void AppendItem(KabArchive* archive, BucketTails* tails, KabItem* item) {
  unsigned bucket = kab_bucket(item->name);
  KabItem*& last = tails->last[bucket];
  if (last) {
    last->next = item;
  } else {
    archive->item_table[bucket] = item;
  }
  last = item;
}

// Adds the entry at `p` (at most `remaining` bytes) to the archive. Returns
// the entry's size, or 0 when it is not a whole entry or memory runs out.
uint32_t AddEntry(KabArchive* archive, BucketTails* tails, const unsigned char* p,
                  uint32_t remaining, uint32_t position) {
  if (remaining < kSmallestEntry) return 0;
  const auto* name = reinterpret_cast<const char*>(p + kEntryHeaderSize);
  const void* nul = memchr(name, '\0', remaining - kEntryHeaderSize);
  if (!nul) return 0;  // a name that runs off the end of the index
  size_t name_size = static_cast<const char*>(nul) - name + 1;
  auto* item = static_cast<KabItem*>(malloc(sizeof(KabItem) + name_size));
  if (!item) return 0;
  item->next = nullptr;
  item->offset = big_endian::GetU32(p);
  item->length = big_endian::GetU32(p + 4);
  item->flags = big_endian::GetU32(p + 8);
  item->position = position;
  memcpy(item->name, name, name_size);
  AppendItem(archive, tails, item);
  return kEntryHeaderSize + static_cast<uint32_t>(name_size);
}

// Builds the item table from the index bytes; true when the entries fill
// them exactly.
bool ParseIndex(KabArchive* archive, const unsigned char* index, uint32_t size) {
  BucketTails tails;
  uint32_t used = 0;
  for (uint32_t position = 0; used < size; ++position) {
    uint32_t entry_size = AddEntry(archive, &tails, index + used, size - used, position);
    if (entry_size == 0) return false;
    used += entry_size;
  }
  return true;
}

// The bytes the file holds after `offset`; -1 when the size is unknown.
int64_t BytesAfter(FILE* fp, uint64_t offset) {
  struct stat st;
  if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Not a plain file (a memory stream, a pipe): measure by seeking.
    if (fseeko(fp, 0, SEEK_END) != 0) return -1;
    st.st_size = ftello(fp);
    if (st.st_size < 0) return -1;
  }
  uint64_t file_size = static_cast<uint64_t>(st.st_size);
  return file_size > offset ? static_cast<int64_t>(file_size - offset) : 0;
}

bool ReadIndex(KabArchive* archive) {
  FILE* fp = archive->fp;
  char magic[4];
  uint32_t index_offset = 0;
  uint32_t index_size = 0;
  if (fread(magic, 1, 4, fp) != 4 || memcmp(magic, kMagic, 4) != 0) return false;
  if (!big_endian::ReadU32(fp, &index_offset)) return false;
  // Refuse an index size beyond the end of the file before allocating it.
  int64_t available = BytesAfter(fp, uint64_t{index_offset} + 4);
  if (available < 0) return false;
  if (fseeko(fp, index_offset, SEEK_SET) != 0 || !big_endian::ReadU32(fp, &index_size)) {
    return false;
  }
  if (index_size == 0 || index_size > static_cast<uint64_t>(available)) return false;
  UniqueMalloc<unsigned char> index(static_cast<unsigned char*>(malloc(index_size)));
  if (!index || fread(index.get(), 1, index_size, fp) != index_size) return false;
  return ParseIndex(archive, index.get(), index_size);
}

}  // namespace

extern "C" {

unsigned kab_bucket(const char* name) {
  uint8_t h = 0;
  for (const auto* c = reinterpret_cast<const unsigned char*>(name); *c; ++c) {
    h = static_cast<uint8_t>(h * 37 + *c);
  }
  return h;
}

KabArchive* kab_open_stream(FILE* fp) {
  if (!fp) return nullptr;
  auto* raw = static_cast<KabArchive*>(calloc(1, sizeof(KabArchive)));
  if (!raw) {
    fclose(fp);
    return nullptr;
  }
  raw->fp = fp;
  UniqueKabArchive archive(raw);
  if (!ReadIndex(archive.get())) return nullptr;
  return archive.release();
}

KabArchive* kab_open(const char* path) {
  FILE* fp = fopen(path, "rb");
  if (!fp) {
    int error = errno;
    fputs("ERROR: could not open file in kab_open()\n", stderr);
    errno = error;
    perror(path);
    return nullptr;
  }
  return kab_open_stream(fp);
}

void kab_close(KabArchive* archive) {
  if (archive->fp) fclose(archive->fp);
  for (KabItem* head : archive->item_table) {
    while (head) {
      KabItem* next = head->next;
      free(head);
      head = next;
    }
  }
  free(archive);
}

const KabItem* kab_find_item(KabArchive* archive, const char* name) {
  for (const KabItem* item = archive->item_table[kab_bucket(name)]; item; item = item->next) {
    if (strcmp(item->name, name) == 0) return item;
  }
  return nullptr;
}

int kab_read(KabArchive* archive, const KabItem* item, int32_t offset, char* buf, int32_t count) {
  // Lengths are compared as signed values: an item of 2^31 bytes or more
  // cannot be read.
  auto length = static_cast<int32_t>(item->length);
  if (offset == length) return 0;
  if (offset < 0 || offset > length || count <= 0) return -1;
  int32_t n = std::min(count, length - offset);
  // 64-bit sum: a position past 4 GiB reads nothing instead of wrapping to
  // the start of the file.
  if (fseeko(archive->fp, off_t{item->offset} + offset, SEEK_SET) != 0) return -1;
  return static_cast<int>(fread(buf, 1, static_cast<size_t>(n), archive->fp));
}

int kab_enum_items(KabArchive* archive, KabItemCallback callback, void* data) {
  for (KabItem* item : archive->item_table) {
    while (item) {
      int rv = callback(archive, item, data);
      if (rv != 0) return rv;
      item = item->next;
    }
  }
  return 0;
}

int kab_enum_items_in_index_order(KabArchive* archive, KabItemCallback callback, void* data) {
  std::vector<const KabItem*> items;
  try {
    for (const KabItem* head : archive->item_table) {
      for (const KabItem* item = head; item; item = item->next) items.push_back(item);
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  std::sort(items.begin(), items.end(),
            [](const KabItem* a, const KabItem* b) { return a->position < b->position; });
  for (const KabItem* item : items) {
    int rv = callback(archive, item, data);
    if (rv != 0) return rv;
  }
  return 0;
}

int kab_is_safe_name(const char* name) {
  if (name[0] == '/' || name[0] == '\0') return 0;
  for (const char* part = name; part; part = strchr(part, '/')) {
    if (*part == '/') ++part;
    if (part[0] == '.' && part[1] == '.' && (part[2] == '/' || part[2] == '\0')) return 0;
  }
  return 1;
}

}  // extern "C"
