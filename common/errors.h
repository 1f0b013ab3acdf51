// SPDX-License-Identifier: MIT
// Result codes returned by every fallible operation of the updater.
// 0 is success; a caller passes the first failure's code up unchanged and
// the worker writes the final one into update.status.
#pragma once

enum ResultCode : int {
  OK = 0,
  ERR_CRC_MISMATCH = 4,
  ERR_PARSE = 5,
  ERR_READ = 6,
  ERR_WRITE = 7,
  ERR_STRINGS_MEMORY = 10,
  ERR_ARCHIVE_MEMORY = 11,
  ERR_PATCH_MEMORY = 12,
  ERR_UPDATER_MEMORY = 13,
  ERR_QUOTE_MEMORY = 14,
  ERR_ARCHIVE_NOT_OPEN = 20,
  ERR_PRODUCT_INFO = 21,
  ERR_CHANNEL_MISMATCH = 22,
  ERR_VERSION_DOWNGRADE = 23,
  // Trusted keys are set and the archive carries no valid signature by one.
  ERR_SIGNATURE = 24,
  // The updater's own settings exist but cannot be read whole or parsed, or
  // it cannot tell where they are: what it should trust is unknown.
  ERR_SETTINGS = 25,
  ERR_NO_INSTALL_DIR = 34,
  ERR_DECOMPRESS = 39,
  ERR_EMPTY_CONTENT = 40,
  ERR_PATCH_FORMAT = 41,
  ERR_FILE_OPERATION = 42,
  // Another updater held the installation's lock for the whole wait.
  ERR_UPDATER_BUSY = 43,
  // An interrupted update was found and could not be recovered.
  ERR_RECOVERY = 44,
  // The new version failed its health check after the relaunch; the
  // previous version was restored.
  ERR_HEALTH_CHECK = 45,
  // A rollback was asked for and no previous version is kept.
  ERR_NO_PREVIOUS_VERSION = 46,
};
