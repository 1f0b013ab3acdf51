// SPDX-License-Identifier: MIT
#include "updater/actions/update_archive.h"

ArchiveExtractor update_archive;
