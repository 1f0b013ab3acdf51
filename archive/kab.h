// SPDX-License-Identifier: MIT
/* KAB archives: a header, optional signatures and additional blocks (one of
 * them the product information block), item data, and an index at the end.
 * Every integer in the file is big-endian. The library reports its own
 * problems on standard error, never in the update log.
 *
 * The interface is callable from C. */
#ifndef ARCHIVE_KAB_H_
#define ARCHIVE_KAB_H_

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KAB_BUCKET_COUNT 256
#define KAB_MAX_ARCHIVE_SIZE 524288000u
#define KAB_PRODUCT_INFO_BLOCK_SIZE 104
#define KAB_MAX_CHANNEL_LENGTH 63
#define KAB_MAX_VERSION_LENGTH 31

/* One index entry; the record and its name are one allocation. */
typedef struct KabItem {
  struct KabItem* next; /* next item of the same bucket */
  uint32_t offset;      /* position of the first data byte */
  uint32_t length;      /* number of data bytes */
  uint32_t flags;       /* permission bits */
  uint32_t position;    /* place in the index: 0 for the first entry */
  char name[];          /* NUL-terminated, stored inline */
} KabItem;

/* An open archive: its stream and the hash table of its items. */
typedef struct KabArchive {
  FILE* fp;
  KabItem* item_table[KAB_BUCKET_COUNT];
} KabArchive;

/* Channel and version of an archive; both heap strings owned by the caller. */
typedef struct ProductInfo {
  char* channel;
  char* version;
} ProductInfo;

/* The growing index of kab_build. */
typedef struct IndexBuilder {
  unsigned char* entries;
  uint32_t used;
  uint32_t capacity;
  uint32_t next_offset;
} IndexBuilder;

/* One dot-separated part of a version string. */
typedef struct VersionPart {
  int number;
  const char* label; /* not NUL-terminated at label_len */
  int label_len;
  int label_number;
  const char* suffix;
} VersionPart;

typedef int (*KabItemCallback)(KabArchive* archive, const KabItem* item, void* data);

/* Index reader. */
/* Opens the archive file at `path` and reads its index. Returns a new
 * archive owned by the caller (release with kab_close), or null when the
 * file cannot be opened (reported on standard error) or is not a
 * well-formed archive (reported nowhere). */
KabArchive* kab_open(const char* path);
/* kab_open on a stream opened for reading: the archive owns the stream from
 * here on (a refused stream is closed). A new archive or null. */
KabArchive* kab_open_stream(FILE* fp);
/* Closes the archive's stream and frees the archive and every item of it;
 * item pointers from it are invalid afterwards. `archive` is not null. */
void kab_close(KabArchive* archive);
/* The bucket (0..255) of a NUL-terminated name in item_table. */
unsigned kab_bucket(const char* name);
/* The first item named `name` in index order, or null. The item is owned by
 * the archive and lives until kab_close. */
const KabItem* kab_find_item(KabArchive* archive, const char* name);
/* Reads up to `count` (> 0) bytes of `item` from `offset` on into `buf`
 * (the caller's, at least `count` bytes). Bytes read (1 to count), 0 at the
 * item's end, -1 on error. */
int kab_read(KabArchive* archive, const KabItem* item, int32_t offset, char* buf, int32_t count);
/* Calls `callback(archive, item, data)` for every item, by bucket, then in
 * index order within a bucket. 0, or the first non-zero callback result
 * (which ends the visit). */
int kab_enum_items(KabArchive* archive, KabItemCallback callback, void* data);
/* The same, in index order. -1 when memory for the ordering runs out. */
int kab_enum_items_in_index_order(KabArchive* archive, KabItemCallback callback, void* data);
/* 1 when a name can be written below the current directory: relative and
 * without a ".." component; else 0. */
int kab_is_safe_name(const char* name);

/* Header information and product information. */
/* Reads the header area of the archive on the caller's stream `fp` (moves
 * its position) and fills the outputs that are not null; at least one of
 * the two has_... outputs must be given. 0, or -1 when the header cannot be
 * read. */
int get_kab_stream_info(FILE* fp, int* has_signature_block, uint32_t* signature_count,
                        int* has_additional_blocks, uint32_t* additional_blocks_offset,
                        uint32_t* additional_block_count);
/* get_kab_stream_info on the file at `path` (an open failure is reported on
 * standard error). 0 or -1. */
int get_kab_file_info(const char* path, int* has_signature_block, uint32_t* signature_count,
                      int* has_additional_blocks, uint32_t* additional_blocks_offset,
                      uint32_t* additional_block_count);
/* Fills `info` with new heap copies of the archive's channel and version,
 * owned by the caller (release with free_product_info). 0, or -1 with `info`
 * untouched when the archive has no readable product information block. */
int kab_load_product_info(KabArchive* archive, ProductInfo* info);
/* kab_load_product_info on any stream positioned anywhere in the file. */
int kab_load_product_info_stream(FILE* fp, ProductInfo* info);
/* kab_load_product_info on the file at `path` (an open failure is reported
 * on standard error). 0 or -1. */
int read_product_info_block(const char* path, ProductInfo* info);
/* Frees both strings of `info` and sets them to null. */
void free_product_info(ProductInfo* info);

/* Versions. */
/* Splits the next dot-separated part off the caller's writable `cursor`
 * (the dot is overwritten) into `part`, whose label and suffix point into
 * the cursor's text. Returns the text after the dot, or null after the last
 * part (also for a null cursor, which leaves `part` zeroed). */
char* parse_version_part(char* cursor, VersionPart* part);
/* -1, 0 or 1 as version a is lower than, equal to or higher than b; 1 when
 * memory for the working copies runs out. */
int compare_versions(const char* a, const char* b);

/* Creation. */
/* kab_build_items with each path as the item's name and the file's mode &
 * 0777 as its flags. 0, or -1 with no archive left at `destination`. */
int kab_build(const char* destination, int count, char** paths, ProductInfo* info);

/* One item for kab_build_items: the data is read from `path` and stored
 * under `name` with `flags` as its permission bits. kab_build is this with
 * name = path and flags = the file's mode & 0777. */
typedef struct KabBuildItem {
  const char* name;
  const char* path;
  uint32_t flags;
} KabBuildItem;
/* Writes a new archive of the `count` items (all inputs stay the caller's)
 * with `info` as its product information to `destination`, replacing any
 * file there only once the archive is complete. A link at `destination` is
 * followed (the file it names gets the archive) and an existing file's
 * permission bits (and owner, where the caller may give it) are kept, as
 * writing into it would keep them. 0, or -1 (reported on standard error
 * where a file is at fault) with `destination` untouched. */
int kab_build_items(const char* destination, int count, const KabBuildItem* items,
                    ProductInfo* info);
/* Writes the 104-byte product information block of `info` to the caller's
 * stream and, with a builder, moves its next_offset past the block. 0, or
 * -1 with nothing written when an input is missing or a string too long. */
int write_product_info_block(FILE* fp, IndexBuilder* builder, ProductInfo* info);
/* Appends the bytes of the file at `path` to the caller's stream. 0, or -1
 * (an open failure reported on standard error). */
int kab_concat_file(FILE* fp, const char* path);
/* Overwrites the product information block of the unsigned archive at
 * `path` with `info`, in place. 0, or -1 after a message on standard error. */
int refresh_product_info(const char* path, ProductInfo* info);

#ifdef __cplusplus
}

#include <memory>

/* Owns an open archive: closes it (kab_close) when it goes. */
struct KabArchiveCloser {
  void operator()(KabArchive* archive) const { kab_close(archive); }
};
using UniqueKabArchive = std::unique_ptr<KabArchive, KabArchiveCloser>;
#endif

#endif /* ARCHIVE_KAB_H_ */
