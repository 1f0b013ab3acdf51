// SPDX-License-Identifier: MIT
#include "common/text_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/raii.h"

// Example: a backslash becomes two backslashes and a line break becomes backslash-n, so no raw
// line break is left in the field.
std::string EscapeField(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string UnescapeField(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash then n gives a line break, and a backslash then any other byte gives that byte;
    // a trailing lone backslash is kept.
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      out += text[i] == 'n' ? '\n' : text[i];
    } else {
      out += text[i];
    }
  }
  return out;
}

bool ReadAll(int fd, std::string* text) {
  char buffer[8192];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    text->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

bool ReadWholeFile(const char* path, std::vector<unsigned char>* data) {
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  struct stat status;
  if (fstat(fd.get(), &status) != 0) return false;
  data->clear();
  // st_size only sizes the reservation; the loop reads to end of file, however long the file then
  // is.
  data->reserve(static_cast<size_t>(status.st_size));
  unsigned char chunk[1 << 16];
  while (true) {
    const ssize_t n = read(fd.get(), chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    data->insert(data->end(), chunk, chunk + n);
  }
}

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes leaves length unchanged and would loop forever, so it is reported as
      // EIO to give errno a meaning.
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}
