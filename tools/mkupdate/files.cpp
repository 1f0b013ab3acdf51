// SPDX-License-Identifier: MIT
#include "tools/mkupdate/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/raii.h"
#include "common/text_records.h"

namespace mkupdate {

std::string SystemError(const std::string& what, const std::string& path) {
  // errno is read at the time of the call, so the message must be built before anything else can
  // change errno.
  return what + " " + path + ": " + strerror(errno);
}

std::span<const unsigned char> AsBytes(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

PendingFile::PendingFile(const std::string& destination) : destination_(destination) {
  const size_t slash = destination.rfind('/');
  // Without a slash the temporary file goes in the current directory; with one, the prefix keeps
  // the slash, so "out/a.kab" gives "out/.mkupdate-XXXXXX". Staying beside the destination keeps
  // the later rename within one file system.
  std::string name =
      (slash == std::string::npos ? std::string("./") : destination.substr(0, slash + 1)) +
      ".mkupdate-XXXXXX";
  // mkstemp fills in the XXXXXX and creates the file; only the name is kept. A failure leaves
  // path_ empty, so ok() is false.
  const int fd = mkstemp(name.data());
  if (fd >= 0) {
    close(fd);
    path_ = name;
  }
}

PendingFile::~PendingFile() {
  if (!path_.empty()) unlink(path_.c_str());
}

bool PendingFile::Commit(std::string* error) {
  // mkstemp creates the file readable by its owner only, hence the chmod before it appears under
  // its final name.
  chmod(path_.c_str(), 0644);
  if (rename(path_.c_str(), destination_.c_str()) != 0) {
    *error = SystemError("cannot write", destination_);
    return false;
  }
  // Clearing path_ stops the destructor from unlinking the file that now sits at the destination.
  path_.clear();
  return true;
}

bool ReadWholeFile(const std::string& path, std::vector<unsigned char>* data, std::string* error) {
  // This calls the global ::ReadWholeFile, not this overload.
  if (!::ReadWholeFile(path.c_str(), data)) {
    *error = SystemError("cannot read", path);
    return false;
  }
  return true;
}

bool WriteWholeFile(const std::string& path, std::span<const unsigned char> data,
                    std::string* error) {
  UniqueFile file(fopen(path.c_str(), "wb"));
  // An empty span may hold a null pointer, which fwrite must not be given.
  if (!file || (!data.empty() && fwrite(data.data(), 1, data.size(), file.get()) != data.size()) ||
      fflush(file.get()) != 0) {
    *error = SystemError("cannot write", path);
    return false;
  }
  return true;
}

bool WriteFileReplacing(const std::string& path, std::span<const unsigned char> data,
                        std::string* error) {
  PendingFile pending(path);
  if (!pending.ok()) {
    *error = SystemError("cannot create a temporary file beside", path);
    return false;
  }
  // If the write or the commit fails, the destructor of pending removes the temporary file.
  return WriteWholeFile(pending.path(), data, error) && pending.Commit(error);
}

}  // namespace mkupdate
