// SPDX-License-Identifier: MIT
/* Version strings as archives and installations give them: dot-separated
 * parts, each a number, a label, a label number and a suffix.
 *
 * The interface is callable from C. */
#ifndef ARCHIVE_KAB_VERSION_H_
#define ARCHIVE_KAB_VERSION_H_

#ifdef __cplusplus
extern "C" {
#endif

/* One dot-separated part of a version string. */
typedef struct VersionPart {
  int number;
  const char* label; /* not NUL-terminated at label_len */
  int label_len;
  int label_number;
  const char* suffix;
} VersionPart;

/* Splits the next dot-separated part off the caller's writable `cursor`
 * (the dot is overwritten) into `part`, whose label and suffix point into
 * the cursor's text. Returns the text after the dot, or null after the last
 * part (also for a null cursor, which leaves `part` zeroed). */
char* parse_version_part(char* cursor, VersionPart* part);
/* -1, 0 or 1 as version a is lower than, equal to or higher than b; 1 when
 * memory for the working copies runs out. */
int compare_versions(const char* a, const char* b);

#ifdef __cplusplus
}
#endif

#endif /* ARCHIVE_KAB_VERSION_H_ */
