// SPDX-License-Identifier: MIT
/* The whole archive library but its signatures, for a vendor's tool that
 * reads and writes archives: reading (kab_read.h), writing (kab_write.h) and
 * versions (kab_version.h). The project's own code includes the one it
 * needs. Signatures: kab_signature.h. */
#ifndef ARCHIVE_KAB_H_
#define ARCHIVE_KAB_H_

// Beside this header both in the tree and installed (include/zav/).
#include "kab_format.h"
#include "kab_read.h"
#include "kab_version.h"
#include "kab_write.h"

#endif /* ARCHIVE_KAB_H_ */
