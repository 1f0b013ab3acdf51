// SPDX-License-Identifier: MIT
// Manifest parser: the input is a manifest, optionally followed by a NUL byte
// and the text of the installation's "precomplete" file. It is parsed into an
// action list in a scratch working directory that holds a small tree, so that
// "type complete" and "rmrfdir" have something to read and walk. Parsing
// changes nothing on disk; the list is destroyed without running a phase.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "updater/actions.h"
#include "updater/actions/manifest.h"

namespace {

std::string scratch_dir;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void RemoveScratchDir() {
  if (!scratch_dir.empty()) nftw(scratch_dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void WriteFile(const char* path, const std::string& content) {
  if (FILE* fp = fopen(path, "wb")) {
    fwrite(content.data(), 1, content.size(), fp);
    fclose(fp);
  }
}

// Made on the first input rather than at start-up, because the fuzzer reads
// its flags, dictionary and corpus paths after initialising; scripts still
// pass absolute paths, since new corpus entries are written later.
void EnterScratchDir() {
  char pattern[] = "/tmp/manifest-fuzz-XXXXXX";
  if (!mkdtemp(pattern) || chdir(pattern) != 0) abort();
  scratch_dir = pattern;
  atexit(RemoveScratchDir);
  mkdir("dir", 0755);
  mkdir("dir/sub", 0755);
  mkdir("dir/empty", 0755);
  WriteFile("dir/a", "a");
  WriteFile("dir/sub/b", "b");
  WriteFile("dir/with space", "c");
  symlink("a", "dir/link");
  WriteFile("top", "top");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (scratch_dir.empty()) EnterScratchDir();
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string manifest = input.substr(0, split);
  std::string precomplete = split == std::string::npos ? std::string() : input.substr(split + 1);
  WriteFile("precomplete", precomplete);

  // The parser cuts the text in place and the actions point into it, so the
  // text outlives the list.
  {
    std::string text = manifest;
    ActionList list;
    UpdateContext context;
    // Any result will do; what is checked is that parsing stays in bounds.
    static_cast<void>(ParseManifest(text.data(), &context, &list));
  }
  return 0;
}
