// SPDX-License-Identifier: MIT
// The single process-wide update log: one text file to which every part of
// the updater writes printf-style lines, without time stamp or level.
#pragma once

#include <cstdio>

#include "common/paths.h"

class UpdateLog {
 public:
  // Opens "<dir>/<file_name>" (or "<dir>/<alt_file_name>" when the first does
  // not exist and an alternate is given), appending to it or creating it
  // anew. A link there, or anything but a regular file with one link when
  // appending, is never written (common/dir_files.h). Does nothing while a
  // file is open. A failed open leaves the log closed.
  void OpenFile(const char* dir, const char* file_name, const char* alt_file_name, bool append);

  // Writes one line; dropped silently while no file is open.
  void WriteLine(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Hands the buffered lines to the file, so that a process killed later
  // still leaves them.
  void Flush();

  // Flush, then makes the lines durable (fsync): what a power loss may not
  // take back once a step that depends on them follows.
  void Sync();

  void CloseFile();

  // While muted, the calling thread's lines are dropped: for work done
  // ahead of its turn that, should it fail, is done again in turn and
  // logged then.
  void SetMuted(bool muted);

  ~UpdateLog() { CloseFile(); }

 private:
  FILE* file_ = nullptr;
};

// The same object on every call; created on first use from either thread and
// closed at normal process exit.
UpdateLog& GetUpdateLog();

#define LOG(...) GetUpdateLog().WriteLine(__VA_ARGS__)
