// SPDX-License-Identifier: MIT
#include "tools/common/cli.h"

#include <cstdio>

namespace tools {

void PrintMessage(const char* tool, const std::string& message) {
  fprintf(stderr, "%s: %s\n", tool, message.c_str());
}

// Lets a caller report and end in one statement, as in `return ReportFailure(tool, text);`, which
// prints the message and yields status 1.
int ReportFailure(const char* tool, const std::string& message) {
  PrintMessage(tool, message);
  return kExitFailure;
}

}  // namespace tools
