// SPDX-License-Identifier: MIT
#include "tools/mkupdate/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/raii.h"

namespace mkupdate {

MappedFile::~MappedFile() {
  // mapped_ is set only after a successful mmap, so an empty file or a failed Open leaves nothing
  // to unmap; the cast drops the const that data_ carries.
  if (mapped_) munmap(const_cast<unsigned char*>(data_), size_);
}

bool MappedFile::Open(const std::string& path, std::string* error) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "cannot read " + path + ": not a regular file";
    return false;
  }
  size_ = static_cast<size_t>(st.st_size);
  if (size_ == 0) return true;  // nothing to map; bytes() is empty
  // This is a private read-only mapping, and MAP_POPULATE faults its pages in now; the mapping
  // stays valid after fd closes at return.
  void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
  if (p == MAP_FAILED) {
    *error = "cannot read " + path + ": " + strerror(errno);
    // Resetting size_ keeps bytes() an empty span after a failure.
    size_ = 0;
    return false;
  }
  data_ = static_cast<const unsigned char*>(p);
  mapped_ = true;
  return true;
}

}  // namespace mkupdate
