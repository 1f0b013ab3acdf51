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
/* A new archive, or null when the file cannot be opened (reported on
 * standard error) or is not a well-formed archive (reported nowhere). */
KabArchive* kab_open(const char* path);
/* kab_open on a stream opened for reading; the archive owns the stream from
 * here on, and a refused stream is closed. */
KabArchive* kab_open_stream(FILE* fp);
void kab_close(KabArchive* archive);
/* The bucket (0..255) of a name in item_table. */
unsigned kab_bucket(const char* name);
/* The first item of that name in index order, or null. */
const KabItem* kab_find_item(KabArchive* archive, const char* name);
/* Bytes read (1 to count), 0 at the item's end, -1 on error. */
int kab_read(KabArchive* archive, const KabItem* item, int32_t offset, char* buf, int32_t count);
/* Visits every item by bucket, then index order within a bucket; 0, or the
 * first non-zero callback result. */
int kab_enum_items(KabArchive* archive, KabItemCallback callback, void* data);
/* The same, in index order. -1 when memory for the ordering runs out. */
int kab_enum_items_in_index_order(KabArchive* archive, KabItemCallback callback, void* data);
/* 1 when a name can be written below the current directory: relative and
 * without a ".." component; else 0. */
int kab_is_safe_name(const char* name);

/* Header information and product information. Each output is optional. */
int get_kab_stream_info(FILE* fp, int* has_signature_block, uint32_t* signature_count,
                        int* has_additional_blocks, uint32_t* additional_blocks_offset,
                        uint32_t* additional_block_count);
int get_kab_file_info(const char* path, int* has_signature_block, uint32_t* signature_count,
                      int* has_additional_blocks, uint32_t* additional_blocks_offset,
                      uint32_t* additional_block_count);
int kab_load_product_info(KabArchive* archive, ProductInfo* info);
/* kab_load_product_info on any stream positioned anywhere in the file. */
int kab_load_product_info_stream(FILE* fp, ProductInfo* info);
int read_product_info_block(const char* path, ProductInfo* info);
void free_product_info(ProductInfo* info);

/* Versions: -1, 0 or 1 as a is lower, equal or higher than b. */
char* parse_version_part(char* cursor, VersionPart* part);
int compare_versions(const char* a, const char* b);

/* Creation. */
int kab_build(const char* destination, int count, char** paths, ProductInfo* info);

/* One item for kab_build_items: the data is read from `path` and stored
 * under `name` with `flags` as its permission bits. kab_build is this with
 * name = path and flags = the file's mode & 0777. */
typedef struct KabBuildItem {
  const char* name;
  const char* path;
  uint32_t flags;
} KabBuildItem;
int kab_build_items(const char* destination, int count, const KabBuildItem* items,
                    ProductInfo* info);
int write_product_info_block(FILE* fp, IndexBuilder* builder, ProductInfo* info);
int kab_concat_file(FILE* fp, const char* path);
int refresh_product_info(const char* path, ProductInfo* info);
int kab_dump_items(const char* path);
int kab_test_callback(KabArchive* archive, const KabItem* item, void* data);
int create_parent_dirs(char* path);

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
