// SPDX-License-Identifier: MIT
/* KAB archives: a header, optional signatures and additional blocks (one of
 * them the product information block), item data, and an index at the end.
 * Every integer in the file is big-endian. What both directions share: the
 * product information and its limits. The library reports its own problems
 * on standard error, never in the update log.
 *
 * The interface is callable from C. */
#ifndef ARCHIVE_KAB_FORMAT_H_
#define ARCHIVE_KAB_FORMAT_H_

#ifdef __cplusplus
extern "C" {
#endif

/* The largest archive either direction handles. */
#define KAB_MAX_ARCHIVE_SIZE 524288000u
#define KAB_PRODUCT_INFO_BLOCK_SIZE 104
#define KAB_MAX_CHANNEL_LENGTH 63
#define KAB_MAX_VERSION_LENGTH 31

/* Channel and version of an archive. Read from an archive, both are heap
 * strings owned by the caller (free_product_info); given to the writer,
 * they stay the caller's. */
typedef struct ProductInfo {
  char* channel;
  char* version;
} ProductInfo;

#ifdef __cplusplus
}
#endif

#endif /* ARCHIVE_KAB_FORMAT_H_ */
