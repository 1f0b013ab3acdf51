// SPDX-License-Identifier: MIT
/* Writing KAB archives (see kab_format.h): new archives from files, and
 * the product information block of an existing one.
 *
 * The interface is callable from C. */
#ifndef ARCHIVE_KAB_WRITE_H_
#define ARCHIVE_KAB_WRITE_H_

#include <stdint.h>
#include <stdio.h>

// Beside this header both in the tree and installed (include/zav/).
#include "kab_format.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The growing index of kab_build. */
typedef struct IndexBuilder {
  unsigned char* entries;
  uint32_t used;
  uint32_t capacity;
  uint32_t next_offset;
} IndexBuilder;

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
#endif

#endif /* ARCHIVE_KAB_WRITE_H_ */
