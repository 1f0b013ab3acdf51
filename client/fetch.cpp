// SPDX-License-Identifier: MIT
#include "client/fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/sha256.h"
#include "common/raii.h"

namespace zavc {
namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using UniqueCurl = std::unique_ptr<CURL, CurlDeleter>;

UniqueCurl NewHandle(const std::string& url, const NetOptions& options) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  UniqueCurl curl(curl_easy_init());
  if (!curl) return curl;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https,file");
  // A redirect may lead to another server but never to a local file.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_seconds));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "zav-update/" ZAV_VERSION);
  if (!options.proxy.empty()) curl_easy_setopt(c, CURLOPT_PROXY, options.proxy.c_str());
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  return curl;
}

// Failures that asking again does not change: a missing document, a
// server whose certificate is not trusted.
bool Permanent(CURL* curl, CURLcode code) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return (status >= 400 && status < 500) || code == CURLE_PEER_FAILED_VERIFICATION ||
         code == CURLE_SSL_CACERT_BADFILE;
}

// The delay before attempt `failures` + 1: 1 s doubling, at most 30 s.
void Backoff(int failures) {
  const int seconds = std::min(30, 1 << std::min(failures - 1, 5));
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

std::string CurlError(CURL* curl, CURLcode code, const char* detail) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_HTTP_RETURNED_ERROR) return "HTTP status " + std::to_string(status);
  return detail[0] ? detail : curl_easy_strerror(code);
}

struct Document {
  std::string* body;
  size_t limit;
  bool too_large = false;
};

size_t WriteDocument(char* data, size_t size, size_t count, void* user) {
  auto* doc = static_cast<Document*>(user);
  const size_t n = size * count;
  if (doc->body->size() + n > doc->limit) {
    doc->too_large = true;
    return 0;
  }
  doc->body->append(data, n);
  return n;
}

constexpr uint64_t kHandOver = 1 << 20;    // bytes written before the hasher is woken
constexpr uint64_t kFlushEvery = 8 << 20;  // bytes hashed before their disk writes start

// Hashes a growing file on a thread of its own, reading back what was just
// written (still in the page cache), so that the hashing runs beside the
// receiving instead of after it. It also starts the disk writes of what it
// has hashed, so that the fsync before the rename has only the last
// megabytes left to wait for; starting them can block while the disk is
// busy, which must not hold up the receiving either.
class FileHasher {
 public:
  explicit FileHasher(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~FileHasher() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;

  bool ok() const { return hash_.ok(); }

  // The file holds the bytes below `end` now; returns at once.
  void Add(uint64_t end) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requested_ = end;
    }
    wake_.notify_one();
  }

  // Forgets everything hashed, before the file is truncated to 0.
  void Restart() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [&] { return !busy_; });
    hash_.Reset();
    requested_ = hashed_ = flushed_ = 0;
    failed_ = false;
  }

  // Waits for the bytes below `end` to be hashed; their SHA-256 in hex, or
  // empty when the file could not be read back.
  std::string Finish(uint64_t end) {
    Add(end);
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [&] { return !busy_ && hashed_ >= end; });
    return failed_ ? std::string() : hash_.HexDigest();
  }

 private:
  void Run() {
    std::vector<unsigned char> buffer(kHandOver);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || requested_ > hashed_; });
      if (stop_) return;
      const uint64_t from = hashed_, end = requested_;
      busy_ = true;
      lock.unlock();
      bool read = true;
      for (uint64_t at = from; read && at < end;) {
        const ssize_t n = pread(fd_, buffer.data(),
                                static_cast<size_t>(std::min<uint64_t>(buffer.size(), end - at)),
                                static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        read = n > 0;
        if (read) {
          hash_.Update(buffer.data(), static_cast<size_t>(n));
          at += static_cast<uint64_t>(n);
        }
      }
      if (end - flushed_ >= kFlushEvery) {
        sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(end - flushed_),
                        SYNC_FILE_RANGE_WRITE);
        flushed_ = end;
      }
      lock.lock();
      busy_ = false;
      hashed_ = end;
      failed_ = failed_ || !read;
      idle_.notify_all();
    }
  }

  const int fd_;
  Sha256 hash_;
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  uint64_t requested_ = 0, hashed_ = 0, flushed_ = 0;
  bool busy_ = false, failed_ = false, stop_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

struct Transfer {
  CURL* curl = nullptr;
  int fd = -1;
  uint64_t offset = 0;  // bytes in the part file
  uint64_t size = 0;    // what the feed signed
  uint64_t start = 0;   // where this attempt's range began
  uint64_t handed = 0;  // the end of the bytes last handed to `hasher`
  FileHasher* hasher = nullptr;
  bool checked_status = false;
  bool overflow = false;
  bool write_failed = false;
  const Progress* progress = nullptr;
};

size_t WritePart(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->checked_status) {
    t->checked_status = true;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // A server that ignores the range sends the whole file from byte 0.
    if (status == 200 && t->start > 0) {
      t->hasher->Restart();
      if (ftruncate(t->fd, 0) != 0 || lseek(t->fd, 0, SEEK_SET) != 0) {
        t->write_failed = true;
        return 0;
      }
      t->offset = 0;
      t->handed = 0;
    }
  }
  const size_t wanted = n;
  if (t->offset + n > t->size) {
    n = static_cast<size_t>(t->size - t->offset);
    t->overflow = true;
  }
  for (size_t done = 0; done < n;) {
    const ssize_t w = write(t->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      t->write_failed = true;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  t->offset += n;
  if (t->offset - t->handed >= kHandOver) {
    t->hasher->Add(t->offset);
    t->handed = t->offset;
  }
  if (*t->progress) (*t->progress)(t->offset, t->size);
  return n == wanted ? n : 0;  // 0 ends the transfer
}

}  // namespace

FetchStatus FetchDocument(const std::string& url, size_t limit, const NetOptions& options,
                          std::string* body, std::string* error) {
  for (int failures = 0;;) {
    body->clear();
    UniqueCurl curl = NewHandle(url, options);
    if (!curl) {
      *error = "cannot start the HTTP library";
      return FetchStatus::kNetwork;
    }
    Document doc{body, limit};
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, WriteDocument);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &doc);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 120L);
    const CURLcode code = curl_easy_perform(curl.get());
    if (doc.too_large) {
      *error = url + " is larger than " + std::to_string(limit) + " bytes";
      return FetchStatus::kTooLarge;
    }
    if (code == CURLE_OK) return FetchStatus::kOk;
    *error = url + ": " + CurlError(curl.get(), code, detail);
    if (Permanent(curl.get(), code) || ++failures > options.retries) return FetchStatus::kNetwork;
    Backoff(failures);
  }
}

DownloadStatus DownloadToPart(const std::string& url, const std::string& part_path, uint64_t size,
                              const std::string& sha256, const NetOptions& options,
                              const Progress& progress, std::string* error) {
  UniqueFd fd(open(part_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "cannot open " + part_path + ": " + strerror(errno);
    return DownloadStatus::kFailed;
  }
  Transfer t;
  t.fd = fd.get();
  t.size = size;
  t.progress = &progress;
  t.offset = static_cast<uint64_t>(st.st_size);
  if (t.offset > size) {
    if (ftruncate(fd.get(), 0) != 0) {
      *error = "cannot truncate " + part_path + ": " + strerror(errno);
      return DownloadStatus::kFailed;
    }
    t.offset = 0;
  }
  // What the part holds already is hashed while the rest arrives; a part
  // that cannot be read back ends as a mismatch, and is fetched once more.
  FileHasher hasher(fd.get());
  if (!hasher.ok()) {
    *error = "cannot start SHA-256";
    return DownloadStatus::kFailed;
  }
  t.hasher = &hasher;
  hasher.Add(t.offset);
  t.handed = t.offset;
  if (lseek(fd.get(), static_cast<off_t>(t.offset), SEEK_SET) < 0) {
    *error = "cannot seek in " + part_path;
    return DownloadStatus::kFailed;
  }
  if (progress) progress(t.offset, size);

  for (int failures = 0; t.offset < size;) {
    UniqueCurl curl = NewHandle(url, options);
    if (!curl) {
      *error = "cannot start the HTTP library";
      return DownloadStatus::kFailed;
    }
    t.curl = curl.get();
    t.start = t.offset;
    t.checked_status = false;
    const uint64_t before = t.offset;
    const std::string range = std::to_string(t.offset) + "-" + std::to_string(size - 1);
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(t.curl, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(t.curl, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(t.curl, CURLOPT_BUFFERSIZE, 256L << 10);
    curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, WritePart);
    curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
    const CURLcode code = curl_easy_perform(t.curl);
    if (t.write_failed) {
      *error = "cannot write " + part_path + ": " + strerror(errno);
      return DownloadStatus::kFailed;
    }
    if (t.overflow) break;  // the signed size is in; whatever followed is not read
    if (code == CURLE_OK && t.offset < size) {
      // The server ended the body early without an error: retry like a cut.
      *error = url + ": the server sent " + std::to_string(t.offset) + " of " +
               std::to_string(size) + " bytes";
    } else if (code != CURLE_OK) {
      *error = url + ": " + CurlError(t.curl, code, detail);
      if (Permanent(t.curl, code)) return DownloadStatus::kNetwork;
    }
    if (t.offset >= size) break;
    // Progress resets the count: a connection dropped every few megabytes
    // still gets through, while a dead server ends the retries soon. A
    // transfer below the speed floor counts as failed however much came,
    // so a server trickling bytes cannot hold the client forever.
    if (t.offset > before && code != CURLE_OPERATION_TIMEDOUT) {
      failures = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    if (++failures > options.retries) return DownloadStatus::kNetwork;
    Backoff(failures);
  }

  const std::string digest = hasher.Finish(t.offset);
  if (fsync(fd.get()) != 0) {
    *error = "cannot write " + part_path + ": " + strerror(errno);
    return DownloadStatus::kFailed;
  }
  if (digest != sha256) {
    unlink(part_path.c_str());
    *error = url + ": the SHA-256 of the " + std::to_string(size) +
             " bytes received differs from the feed's";
    return DownloadStatus::kMismatch;
  }
  return DownloadStatus::kOk;
}

}  // namespace zavc
