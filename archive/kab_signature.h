// SPDX-License-Identifier: MIT
/* Ed25519 signatures of KAB archives, both sides, for a vendor's tool:
 * checking (kab_verify.h) and signing (kab_sign.h), with the rest of the
 * library (kab.h). The project's own code includes the one it needs. */
#ifndef ARCHIVE_KAB_SIGNATURE_H_
#define ARCHIVE_KAB_SIGNATURE_H_

// Beside this header both in the tree and installed (include/zav/).
#include "kab.h"
#include "kab_sign.h"
#include "kab_verify.h"

#endif /* ARCHIVE_KAB_SIGNATURE_H_ */
