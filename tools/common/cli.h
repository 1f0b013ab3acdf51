// SPDX-License-Identifier: MIT
// How both tools end and report: the libraries below them return results
// and error texts, and only the tool's main prints them, each message as one
// line "<tool>: <message>" on standard error, then exits with one of these
// statuses.
#pragma once

#include <string>

namespace tools {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // the command could not be done
inline constexpr int kExitUsage = 2;    // the command line was wrong

// Prints "<tool>: <message>" and a line break on standard error.
void PrintMessage(const char* tool, const std::string& message);

// PrintMessage, then kExitFailure for the caller to return.
int ReportFailure(const char* tool, const std::string& message);

}  // namespace tools
