// SPDX-License-Identifier: MIT
/* A small line-statistics tool, built in two versions at two optimisation
 * levels; the round-trip test patches one build into the other. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct stats {
  long lines;
  long words;
  long bytes;
  long longest;
#ifdef SAMPLE_V2
  long blank;
  unsigned histogram[16];
#endif
};

// Length includes the newline that fgets keeps, so bytes and longest count it; a word starts at
// each non-space after a space or the line's start, e.g. "ab cd\n" gives length 6 and 2 words.
static void count_line(struct stats* s, const char* line) {
  size_t length = strlen(line);
  int in_word = 0;
  s->lines++;
  s->bytes += (long)length;
  if ((long)length > s->longest) s->longest = (long)length;
  for (const char* p = line; *p; ++p) {
    if (isspace((unsigned char)*p)) {
      in_word = 0;
    } else if (!in_word) {
      in_word = 1;
      s->words++;
    }
  }
#ifdef SAMPLE_V2
  // A line of at most one byte, empty or just a newline, counts as blank; lengths of 15 and above
  // share the last bucket.
  if (length <= 1) s->blank++;
  s->histogram[length < 15 ? length : 15]++;
#endif
}

static int run(FILE* in, const char* name) {
  struct stats s;
  // A line longer than 4095 bytes reaches count_line in pieces, each counted as a line.
  char line[4096];
  memset(&s, 0, sizeof s);
  while (fgets(line, sizeof line, in)) count_line(&s, line);
  printf("%s: %ld lines, %ld words, %ld bytes, longest %ld\n", name, s.lines, s.words, s.bytes,
         s.longest);
#ifdef SAMPLE_V2
  printf("%s: %ld blank\n", name, s.blank);
  for (int i = 0; i < 16; ++i) {
    if (s.histogram[i]) printf("  length %2d%s: %u\n", i, i == 15 ? "+" : "", s.histogram[i]);
  }
#endif
  // Gives 1 only when reading stopped on an error rather than at end of file.
  return ferror(in) ? 1 : 0;
}

int main(int argc, char** argv) {
  int status = 0;
  if (argc < 2) return run(stdin, "-");
  for (int i = 1; i < argc; ++i) {
    FILE* in = fopen(argv[i], "r");
    if (!in) {
      fprintf(stderr, "cannot open %s\n", argv[i]);
      status = 1;
      continue;
    }
    // Results are ORed, so one unreadable file makes the exit status 1 while later files still
    // run.
    status |= run(in, argv[i]);
    fclose(in);
  }
  return status;
}
