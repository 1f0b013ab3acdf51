// SPDX-License-Identifier: MIT
#include "updater/actions/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive/archive_extractor.h"
#include "common/errors.h"
#include "common/install_layout.h"
#include "common/raii.h"
#include "common/tokenizer.h"
#include "common/update_log.h"
#include "updater/actions.h"
#include "updater/actions/precomplete.h"

namespace {

// Both CR and LF end a line, so a manifest with CRLF line endings splits into the same instruction
// lines as one that uses LF alone.
constexpr char kLineDelimiters[] = "\r\n";
constexpr char kWordDelimiters[] = " \t";
constexpr char kQuote[] = "\"";

// The action class for a word that becomes exactly one action, or null.
std::unique_ptr<Action> NewActionForWord(const char* word) {
  if (!strcmp(word, "remove")) return std::make_unique<RemoveFileAction>();
  if (!strcmp(word, "rmdir")) return std::make_unique<RemoveDirAction>();
  if (!strcmp(word, "add")) return std::make_unique<AddAction>();
  if (!strcmp(word, "add-if")) return std::make_unique<AddIfAction>();
  if (!strcmp(word, "add-link")) return std::make_unique<AddLinkAction>();
  if (!strcmp(word, "add-dir")) return std::make_unique<AddDirAction>();
  if (!strcmp(word, "patch")) return std::make_unique<PatchAction>();
  if (!strcmp(word, "patch-if")) return std::make_unique<PatchIfAction>();
  // Null covers any unknown word, and also "type", "rmrfdir" and "add-cc", which ParseInstruction
  // handles itself because each adds zero or many actions.
  return nullptr;
}

// "type" as the first instruction: only "complete" adds anything. A line
// without a value counts as some other type.
int ParseTypeLine(char* line, const UpdateContext& context, ActionList* list) {
  const char* type = next_token(kQuote, &line);
  LOG("UPDATE TYPE %s", type ? type : "");
  // For "complete" the precomplete actions are appended here, ahead of every action the manifest's
  // later lines add.
  if (type && !strcmp(type, "complete")) return AddPreCompleteActions(context, list);
  return OK;
}

int ParseRmrfdirLine(char* line, ActionList* list) {
  const char* token = next_token(kQuote, &line);
  // Only a directory name ending in '/' is accepted: "dist/" goes on, "dist" fails with ERR_PARSE.
  if (!token || token[strlen(token) - 1] != '/') return ERR_PARSE;
  if (install_layout::IsReservedPath(token)) {
    LOG("rmrfdir: the updater keeps this name for itself: %s", token);
    return ERR_PARSE;
  }
  // add_dir_entries receives the token with its trailing slash still on.
  return add_dir_entries(token, list);
}

// One instruction line (not a comment) of the manifest.
int ParseInstruction(char* line, bool first_instruction, UpdateContext* context, ActionList* list) {
  const char* word = next_token(kWordDelimiters, &line);
  if (!word) {
    LOG("DoUpdate: token not found in manifest");
    return ERR_PARSE;
  }
  // "type" is special only as the first instruction. On a later line NewActionForWord returns null
  // and no branch below matches it, so the line fails as an unknown token.
  if (first_instruction && !strcmp(word, "type")) return ParseTypeLine(line, *context, list);

  if (std::unique_ptr<Action> action = NewActionForWord(word)) {
    // The context is set before Parse, and the action joins the list only after Parse succeeds; on
    // failure the unique_ptr destroys it and the list stays as it was.
    action->context = context;
    int rv = action->Parse(line);
    if (rv != OK) return rv;
    list->Append(std::move(action));
    return OK;
  }
  if (!strcmp(word, "rmrfdir")) return ParseRmrfdirLine(line, list);
  // "add-cc" is accepted, and the rest of its line is not looked at.
  if (!strcmp(word, "add-cc")) return OK;

  LOG("DoUpdate: unknown token: %s", word);
  return ERR_PARSE;
}

}  // namespace

char* get_valid_path(char** cursor, bool is_directory) {
  char* path = next_token(kQuote, cursor);
  if (!path) {
    LOG("get_valid_path: unable to determine path: %s", *cursor ? *cursor : "");
    return nullptr;
  }
  if (path[0] == '/') {
    LOG("get_valid_path: path must be relative: %s", path);
    return nullptr;
  }
  // The actions build their paths in kPathBufferSize-byte buffers: a longer
  // one would be cut there and name another file.
  if (strlen(path) >= kPathBufferSize) {
    LOG("get_valid_path: path longer than %zu bytes: %s", kPathBufferSize - 1, path);
    return nullptr;
  }
  if (is_directory) {
    size_t last = strlen(path) - 1;
    if (path[last] != '/') {
      LOG("get_valid_path: directory paths must have a trailing forward slash: %s", path);
      return nullptr;
    }
    // The slash is stripped in place in the manifest text, so "dir/" comes back as "dir", and the
    // checks below see the stripped name.
    path[last] = '\0';
  }
  // Any "..", even inside a name such as "a..b", is refused.
  if (strstr(path, "..")) {
    LOG("get_valid_path: paths must not contain '..': %s", path);
    return nullptr;
  }
  if (install_layout::IsReservedPath(path)) {
    LOG("get_valid_path: the updater keeps this name for itself: %s", path);
    return nullptr;
  }
  return path;
}

int ReadManifestFile(int fd, const char* path, UniqueMalloc<char>* text) {
  struct stat status;
  if (fstat(fd, &status) != 0) {
    LOG("GetManifestContents: error stating manifest file: %s", path);
    return ERR_READ;
  }
  // The size is checked before anything is allocated, so a huge file costs no memory.
  if (static_cast<uint64_t>(status.st_size) > kMaxManifestSize) {
    LOG("GetManifestContents: manifest file larger than %zu bytes: %s", kMaxManifestSize, path);
    return ERR_PARSE;
  }
  size_t size = static_cast<size_t>(status.st_size);
  // One byte more than the file, for the terminating NUL.
  UniqueMalloc<char> buffer(static_cast<char*>(malloc(size + 1)));
  if (!buffer) return ERR_UPDATER_MEMORY;

  size_t done = 0;
  while (done < size) {
    // pread takes an explicit offset, so reading starts at 0 whatever the descriptor's position
    // is, and that position is left unchanged.
    ssize_t got = pread(fd, buffer.get() + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 bytes before `size` is reached means the file is shorter than fstat reported,
    // and is a failure too.
    if (got <= 0) {
      LOG("GetManifestContents: error reading manifest file: %s", path);
      return ERR_READ;
    }
    done += static_cast<size_t>(got);
  }
  buffer.get()[size] = '\0';
  *text = std::move(buffer);
  return OK;
}

int ReadManifestPath(const char* path, UniqueMalloc<char>* text) {
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    LOG("GetManifestContents: error opening manifest file: %s", path);
    return ERR_READ;
  }
  return ReadManifestFile(fd.get(), path, text);
}

UniqueMalloc<char> GetManifestContents(const char* path) {
  UniqueMalloc<char> text;
  // The error code is dropped; the failing step has already logged the reason.
  if (ReadManifestPath(path, &text) != OK) return nullptr;
  return text;
}

namespace {

// Extracts one manifest item into `fd` (at `path`) from its start; a chunk
// that would take the file past kMaxManifestSize stops the extraction
// before it is written, with ERR_PARSE.
int ExtractBounded(ArchiveExtractor* archive, const char* item, int fd, const char* path) {
  // Truncating and rewinding means an earlier attempt (such as the first manifest name) leaves
  // nothing behind in the file.
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) return ERR_WRITE;
  // The stream closes its own descriptor; `fd` stays open for the reading.
  UniqueFd own(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  UniqueFile stream(own ? fdopen(own.get(), "wb") : nullptr);
  if (!stream) return ERR_WRITE;
  // After a successful fdopen the stream owns the duplicate descriptor, so `own` must give it up,
  // or it would be closed twice.
  own.release();
  size_t total = 0;
  bool exceeded = false;
  auto bound = [&total, &exceeded](const unsigned char*, size_t count) -> int {
    // The test is written as a subtraction because `total` never exceeds the limit, so it cannot
    // wrap. With 63 MiB written, a 2 MiB chunk is refused.
    if (count > kMaxManifestSize - total) {
      exceeded = true;
      return ERR_PARSE;
    }
    total += count;
    return OK;
  };
  int rv = archive->ExtractFileToStream(item, stream.get(), path, bound);
  // A close failure counts only when the extraction itself succeeded; an earlier error code is
  // kept.
  if (fclose(stream.release()) != 0 && rv == OK) rv = ERR_WRITE;
  if (exceeded) LOG("DoUpdate: manifest larger than %zu bytes: %s", kMaxManifestSize, item);
  return rv;
}

}  // namespace

int ExtractManifest(ArchiveExtractor* archive, int fd, const char* path) {
  int rv = ExtractBounded(archive, "updatev2.manifest", fd, path);
  // The older name is tried only when the first fails with something other than ERR_PARSE, so a v2
  // manifest that is too large is not retried under the other name.
  if (rv != OK && rv != ERR_PARSE) rv = ExtractBounded(archive, "update.manifest", fd, path);
  if (rv != OK) LOG("DoUpdate: error extracting manifest file");
  return rv;
}

int ParseManifest(char* text, UpdateContext* context, ActionList* list) {
  char* cursor = text;
  bool first_instruction = true;
  while (char* line = next_token(kLineDelimiters, &cursor)) {
    // Comment lines leave first_instruction set, so "type" may follow leading comments.
    if (line[0] == '#') continue;
    int rv = ParseInstruction(line, first_instruction, context, list);
    if (rv != OK) return rv;
    first_instruction = false;
  }
  return OK;
}
