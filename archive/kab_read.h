// SPDX-License-Identifier: MIT
/* Reading KAB archives (see kab_format.h): the index and its items, the
 * header area and the product information block.
 *
 * The interface is callable from C. */
#ifndef ARCHIVE_KAB_READ_H_
#define ARCHIVE_KAB_READ_H_

#include <stdint.h>
#include <stdio.h>

// Beside this header both in the tree and installed (include/zav/).
#include "kab_format.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KAB_BUCKET_COUNT 256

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

typedef int (*KabItemCallback)(KabArchive* archive, const KabItem* item, void* data);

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

#ifdef __cplusplus
}

#include <memory>

/* Owns an open archive: closes it (kab_close) when it goes. */
struct KabArchiveCloser {
  void operator()(KabArchive* archive) const { kab_close(archive); }
};
using UniqueKabArchive = std::unique_ptr<KabArchive, KabArchiveCloser>;
#endif

#endif /* ARCHIVE_KAB_READ_H_ */
