// Makes the inputs of the reliability tests with the project's own code:
//   update_kit archive OUT CHANNEL VERSION NAME=FILE...
//       an update archive whose item NAME holds FILE bzip2-compressed, with
//       FILE's permission bits;
//   update_kit patch OLD NEW OUT
//       a ZDELTA10 patch that turns OLD into NEW.
// Exit status 0 on success, 1 with a message otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/bz2_file.h"
#include "archive/kab.h"
#include "updater/patch.h"

namespace {

bool ReadWhole(const char* path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void PutBigEndian(std::string* out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(value >> shift));
}

int MakeArchive(int argc, char** argv) {
  if (argc < 6) return fputs("archive: OUT CHANNEL VERSION NAME=FILE...\n", stderr), 1;
  std::vector<std::string> names, compressed;
  std::vector<KabBuildItem> items;
  char scratch_dir[] = "/tmp/update-kit-XXXXXX";
  if (!mkdtemp(scratch_dir)) return perror("mkdtemp"), 1;
  int rv = 0;
  for (int i = 5; i < argc && rv == 0; ++i) {
    const char* eq = strchr(argv[i], '=');
    if (!eq) {
      fprintf(stderr, "archive: expected NAME=FILE: %s\n", argv[i]);
      rv = 1;
      break;
    }
    struct stat st;
    if (stat(eq + 1, &st) != 0) {
      perror(eq + 1);
      rv = 1;
      break;
    }
    names.emplace_back(argv[i], eq - argv[i]);
    compressed.push_back(std::string(scratch_dir) + "/" + std::to_string(i));
    char error[256] = "";
    if (bz2_compress_file(eq + 1, compressed.back().c_str(), 9, error, sizeof error) != 0) {
      fprintf(stderr, "archive: cannot compress %s: %s\n", eq + 1, error);
      rv = 1;
      break;
    }
    items.push_back({nullptr, nullptr, static_cast<uint32_t>(st.st_mode & 0777)});
  }
  if (rv == 0) {
    for (size_t i = 0; i < items.size(); ++i) {
      items[i].name = names[i].c_str();
      items[i].path = compressed[i].c_str();
    }
    ProductInfo info = {argv[3], argv[4]};
    if (kab_build_items(argv[2], static_cast<int>(items.size()), items.data(), &info) != 0) {
      fprintf(stderr, "archive: cannot build %s\n", argv[2]);
      rv = 1;
    }
  }
  for (const std::string& path : compressed) unlink(path.c_str());
  rmdir(scratch_dir);
  return rv;
}

// Triples of at most 64 diff bytes over the common length, so that a patch
// has many triples, then one triple that copies the rest of the new file
// from the extra block.
std::string EncodePatch(const std::string& source, const std::string& target) {
  std::string control, diff, extra;
  size_t common = std::min(source.size(), target.size());
  for (size_t at = 0; at < common; at += 64) {
    size_t n = std::min<size_t>(64, common - at);
    for (size_t i = 0; i < n; ++i)
      diff.push_back(static_cast<char>(target[at + i] - source[at + i]));
    PutBigEndian(&control, static_cast<uint32_t>(n));
    PutBigEndian(&control, 0);
    PutBigEndian(&control, 0);
  }
  extra = target.substr(common);
  PutBigEndian(&control, 0);
  PutBigEndian(&control, static_cast<uint32_t>(extra.size()));
  PutBigEndian(&control, 0);

  std::string patch = "ZDELTA10";
  PutBigEndian(&patch, static_cast<uint32_t>(source.size()));
  PutBigEndian(&patch,
               crc32_bzip2(reinterpret_cast<const unsigned char*>(source.data()), source.size()));
  PutBigEndian(&patch, static_cast<uint32_t>(target.size()));
  PutBigEndian(&patch, static_cast<uint32_t>(control.size()));
  PutBigEndian(&patch, static_cast<uint32_t>(diff.size()));
  PutBigEndian(&patch, static_cast<uint32_t>(extra.size()));
  return patch + control + diff + extra;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "archive") == 0) return MakeArchive(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "patch") == 0) return MakePatch(argc, argv);
  fputs("usage: update_kit archive OUT CHANNEL VERSION NAME=FILE... | patch OLD NEW OUT\n", stderr);
  return 1;
}
