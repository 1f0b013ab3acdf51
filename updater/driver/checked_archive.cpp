// SPDX-License-Identifier: MIT
#include "updater/driver/checked_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/archive_extractor.h"
#include "archive/kab_read.h"
#include "archive/kab_verify.h"
#include "archive/kab_version.h"
#include "common/disk_space.h"
#include "common/errors.h"
#include "common/raii.h"
#include "common/update_log.h"

namespace {

constexpr size_t kCopyChunk = 1 << 16;
constexpr size_t kAcceptedChannelsSize = 512;

// True when `channel` is one of the accepted channels, separated by blanks,
// commas or tabs; only the first 511 characters of the list count, as they
// always have (a settings value that long is a mistake, not a list).
bool ChannelAccepted(const char* accepted_channels, const char* channel) {
  char list[kAcceptedChannelsSize] = {};
  strncpy(list, accepted_channels, sizeof(list) - 1);
  char* position = nullptr;
  for (char* token = strtok_r(list, " ,\t", &position); token;
       token = strtok_r(nullptr, " ,\t", &position)) {
    if (strcmp(token, channel) == 0) return true;
  }
  return false;
}

// A new file without a name in `directory`: O_TMPFILE where the file system
// has it, else a 0600 file that is unlinked as soon as it is open.
UniqueFd NamelessFile(const char* directory) {
#ifdef O_TMPFILE
  UniqueFd fd(open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
#endif
  std::string name = std::string(directory) + "/.update.kab.XXXXXX";
  UniqueFd named(mkostemp(name.data(), O_CLOEXEC));
  if (named) unlink(name.c_str());
  return named;
}

// Copies exactly `size` bytes of `from`, from its start, to `to`; a source
// that ends sooner fails the copy, and whatever it would give beyond `size`
// is never read.
bool CopyExactly(int from, int to, uint64_t size) {
  char buffer[kCopyChunk];
  for (uint64_t offset = 0; offset < size;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(buffer), size - offset));
    ssize_t n = pread(from, buffer, want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;  // the file became shorter than it was
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(to, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// The archive file at `path`, opened for reading, or an empty descriptor
// after a log line. Never through a link, and without waiting for a writer
// when it is a FIFO: only a regular file has a size that bounds what is
// read from it (O_NONBLOCK means nothing to a regular file's reads).
UniqueFd OpenArchiveFile(const char* path, int* error_code) {
  UniqueFd source(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!source) {
    if (errno == ELOOP) {
      LOG("archive refused: %s is a link", path);
    } else {
      LOG("could not open the archive %s (errno=%d)", path, errno);
    }
    *error_code = ERR_READ;
    return source;
  }
  struct stat status;
  if (fstat(source.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    LOG("archive refused: %s is not a regular file", path);
    *error_code = ERR_READ;
    return UniqueFd();
  }
  return source;
}

// The private copy, or -1 after a log line.
int PrivateCopy(const char* path, int* error_code) {
  UniqueFd source = OpenArchiveFile(path, error_code);
  if (!source) return -1;
  // Beside the archive first (same file system, room for it), else in the
  // temporary directory.
  std::string directory = path;
  const size_t slash = directory.rfind('/');
  directory = slash == std::string::npos ? "." : directory.substr(0, slash);
  int copy = CopyToPrivateFile(source.get(), directory.c_str());
  if (copy < 0) copy = CopyToPrivateFile(source.get(), "/tmp");
  if (copy < 0) {
    LOG("could not copy the archive for its check (errno=%d)", errno);
    *error_code = ERR_WRITE;
  }
  return copy;
}

// The signature check of the copy on `fd`; OK or ERR_SIGNATURE.
int CheckSignatures(int fd, const UpdateSettings& settings) {
  if (!settings.key_error.empty()) {
    LOG("archive refused: the trusted keys cannot be read: %s", settings.key_error.c_str());
    return ERR_SIGNATURE;
  }
  if (settings.public_keys.empty()) {
    LOG("archive not verified: no trusted keys");
    return OK;
  }
  int signer = -1;
  const auto* trusted =
      reinterpret_cast<const unsigned char(*)[KAB_PUBLIC_KEY_SIZE]>(settings.public_keys.data());
  KabSignatureCheck check = kab_check_signatures(fd, trusted, settings.public_keys.size(), &signer);
  if (check != KAB_SIGNATURE_VALID) {
    LOG("archive refused: %s", kab_signature_check_text(check));
    return ERR_SIGNATURE;
  }
  char key_text[KAB_KEY_TEXT_SIZE];
  kab_key_to_base64(settings.public_keys[static_cast<size_t>(signer)].data(), key_text);
  LOG("archive signed by the trusted key %s", key_text);
  return OK;
}

const char* ProductRefusal(int rv) {
  switch (rv) {
    case ERR_PRODUCT_INFO:
      return "it has no readable product information";
    case ERR_CHANNEL_MISMATCH:
      return "its channel is not one of the accepted channels";
    case ERR_VERSION_DOWNGRADE:
      return "its version is older than the installed version";
    default:
      return "its product information cannot be checked";
  }
}

int CheckProduct(ArchiveExtractor* archive, const UpdateSettings& settings) {
  int rv = CheckArchiveProduct(archive, settings.channels.c_str(), settings.version.c_str());
  if (rv != OK) LOG("archive refused: %s", ProductRefusal(rv));
  return rv;
}

}  // namespace

int CheckProductInfo(const ProductInfo& info, const char* accepted_channels,
                     const char* app_version) {
  if (!info.channel || !info.version) return ERR_PRODUCT_INFO;
  if (accepted_channels && *accepted_channels &&
      !ChannelAccepted(accepted_channels, info.channel)) {
    return ERR_CHANNEL_MISMATCH;
  }
  if (app_version && *app_version && compare_versions(app_version, info.version) == 1) {
    return ERR_VERSION_DOWNGRADE;
  }
  return OK;
}

int CheckArchiveProduct(ArchiveExtractor* archive, const char* accepted_channels,
                        const char* app_version) {
  ProductInfo info = {};
  const int loaded = archive->LoadProductInfo(&info);
  if (loaded != OK) return loaded;
  const int rv = CheckProductInfo(info, accepted_channels, app_version);
  free_product_info(&info);
  return rv;
}

int CopyToPrivateFile(int source, const char* directory) {
  UniqueFd copy = NamelessFile(directory);
  if (!copy) return -1;
  // The copy leaves the updater's disk reserve free like any file it writes.
  struct stat st;
  if (fstat(source, &st) != 0) return -1;
  const std::string where = std::string(directory) + " (private copy of the archive)";
  if (check_disk_space(copy.get(), where.c_str(), static_cast<uint64_t>(st.st_size)) != OK) {
    errno = ENOSPC;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  if (!CopyExactly(source, copy.get(), static_cast<uint64_t>(st.st_size)) ||
      lseek(copy.get(), 0, SEEK_SET) != 0) {
    return -1;
  }
  return copy.release();
}

int OpenCheckedArchive(ArchiveExtractor* archive, const char* path,
                       const UpdateSettings& settings) {
  if (!settings.settings_error.empty()) {
    LOG("archive refused: %s", settings.settings_error.c_str());
    return ERR_SETTINGS;
  }
  if (!settings.checks_product() && settings.key_error.empty()) {
    LOG("archive not verified: no trusted keys");
    // Read in place, but opened as the copy's source is: a link or a file
    // without an end is refused here as well. Every read is then bounded by
    // the index's offsets and lengths within a regular file.
    int rv = OK;
    UniqueFd file = OpenArchiveFile(path, &rv);
    if (!file) return rv;
    FILE* stream = fdopen(file.get(), "rb");
    if (!stream) return ERR_ARCHIVE_MEMORY;
    file.release();
    return archive->OpenArchiveStream(stream);
  }
  int rv = OK;
  UniqueFd copy(PrivateCopy(path, &rv));
  if (!copy) return rv;
  rv = CheckSignatures(copy.get(), settings);
  if (rv != OK) return rv;
  FILE* stream = fdopen(copy.get(), "rb");
  if (!stream) return ERR_ARCHIVE_MEMORY;
  copy.release();
  rv = archive->OpenArchiveStream(stream);
  if (rv != OK) {
    LOG("archive refused: it is not a readable archive");
    return rv;
  }
  return CheckProduct(archive, settings);
}
