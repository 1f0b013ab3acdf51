// SPDX-License-Identifier: MIT
// Makes the inputs of the reliability tests with the tests' own format
// builders (tests/support), not with the code under test:
//   update_kit archive OUT CHANNEL VERSION NAME=FILE...
//       an update archive whose item NAME holds FILE bzip2-compressed, with
//       FILE's permission bits;
//   update_kit patch OLD NEW OUT
//       a ZDELTA10 patch that turns OLD into NEW;
//   update_kit program CALLS INSERTED OUT
//       the small x86-64 program of CALLS calls the tests build
//       (elf_fixture::ProgramOfCalls), INSERTED bytes inserted midway.
// Exit status 0 on success, 1 with a message otherwise.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/elf_builder.h"
#include "tests/support/kab_builder.h"
#include "tests/support/zdelta_builder.h"

namespace {

using test_formats::ArchiveItem;
using test_formats::Triple;

bool ReadWhole(const char* path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

int MakeArchive(int argc, char** argv) {
  if (argc < 6) return fputs("archive: OUT CHANNEL VERSION NAME=FILE...\n", stderr), 1;
  std::vector<ArchiveItem> items;
  for (int i = 5; i < argc; ++i) {
    const char* eq = strchr(argv[i], '=');
    if (!eq) return fprintf(stderr, "archive: expected NAME=FILE: %s\n", argv[i]), 1;
    struct stat st;
    std::string data;
    if (stat(eq + 1, &st) != 0 || !ReadWhole(eq + 1, &data)) return perror(eq + 1), 1;
    items.push_back({std::string(argv[i], eq - argv[i]), test_formats::Bzip2(data),
                     static_cast<uint32_t>(st.st_mode & 0777)});
  }
  if (!test_formats::WriteBytes(argv[2], test_formats::CreatorArchive(items, argv[3], argv[4]))) {
    return fprintf(stderr, "archive: cannot build %s\n", argv[2]), 1;
  }
  return 0;
}

// Triples of at most 64 diff bytes over the common length, so that a patch
// has many triples, then one triple that copies the rest of the new file
// from the extra block.
std::string EncodePatch(const std::string& source, const std::string& target) {
  std::vector<Triple> triples;
  std::string diff;
  size_t common = std::min(source.size(), target.size());
  for (size_t at = 0; at < common; at += 64) {
    size_t n = std::min<size_t>(64, common - at);
    for (size_t i = 0; i < n; ++i)
      diff.push_back(static_cast<char>(target[at + i] - source[at + i]));
    triples.push_back({static_cast<uint32_t>(n), 0, 0});
  }
  std::string extra = target.substr(common);
  triples.push_back({0, static_cast<uint32_t>(extra.size()), 0});
  return test_formats::MakePatch(triples, diff, extra, static_cast<uint32_t>(source.size()),
                                 static_cast<int64_t>(target.size()),
                                 test_formats::ReferenceCrc(source));
}

int MakePatch(int argc, char** argv) {
  if (argc != 5) return fputs("patch: OLD NEW OUT\n", stderr), 1;
  std::string source, target;
  if (!ReadWhole(argv[2], &source) || !ReadWhole(argv[3], &target)) {
    return fputs("patch: cannot read the inputs\n", stderr), 1;
  }
  std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
  out << EncodePatch(source, target);
  return out.good() ? 0 : (fprintf(stderr, "patch: cannot write %s\n", argv[4]), 1);
}

int MakeProgram(int argc, char** argv) {
  if (argc != 5) return fputs("program: CALLS INSERTED OUT\n", stderr), 1;
  const std::vector<unsigned char> program =
      elf_fixture::ProgramOfCalls(strtoul(argv[2], nullptr, 10), strtoul(argv[3], nullptr, 10));
  std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(program.data()),
            static_cast<std::streamsize>(program.size()));
  return out.good() ? 0 : (fprintf(stderr, "program: cannot write %s\n", argv[4]), 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "archive") == 0) return MakeArchive(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "patch") == 0) return MakePatch(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "program") == 0) return MakeProgram(argc, argv);
  fputs(
      "usage: update_kit archive OUT CHANNEL VERSION NAME=FILE... | patch OLD NEW OUT"
      " | program CALLS INSERTED OUT\n",
      stderr);
  return 1;
}
