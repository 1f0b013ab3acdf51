// SPDX-License-Identifier: MIT
// Stands in for the relaunched application in the end-to-end tests: writes
// its argument vector, working directory and the environment entries the
// updater sets to the file named by RELAUNCH_RECORD, then those named
// (space-separated) by RELAUNCH_RECORD_NAMES.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

int main(int argc, char** argv) {
  const char* record = getenv("RELAUNCH_RECORD");
  if (!record) return 2;
  FILE* out = fopen(record, "w");
  if (!out) return 2;
  for (int i = 0; i < argc; ++i) fprintf(out, "argv[%d]=%s\n", i, argv[i]);
  char cwd[4096];
  fprintf(out, "cwd=%s\n", getcwd(cwd, sizeof(cwd)) ? cwd : "?");
  for (const char* name :
       {"NO_EM_RESTART", "ZAV_LAUNCHED_CHILD", "ZAV_OS_UPDATE", "ZAV_PROCESS_UPDATES"}) {
    const char* value = getenv(name);
    if (value) {
      fprintf(out, "%s=%s\n", name, value);
    } else {
      fprintf(out, "%s unset\n", name);
    }
  }
  if (const char* names = getenv("RELAUNCH_RECORD_NAMES")) {
    std::string list(names);
    for (size_t start = 0; start < list.size();) {
      size_t end = list.find(' ', start);
      if (end == std::string::npos) end = list.size();
      std::string name = list.substr(start, end - start);
      if (!name.empty()) {
        const char* value = getenv(name.c_str());
        fprintf(out, value ? "%s=%s\n" : "%s unset\n", name.c_str(), value ? value : "");
      }
      start = end + 1;
    }
  }
  fclose(out);
  return 0;
}
