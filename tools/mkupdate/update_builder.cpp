#include "tools/mkupdate/update_builder.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "archive/kab.h"
#include "common/errors.h"
#include "common/raii.h"
#include "tools/mkupdate/bz2_stream.h"
#include "tools/mkupdate/delta.h"
#include "tools/mkupdate/mapped_file.h"
#include "tools/mkupdate/tree.h"
#include "updater/patch.h"
#include "updater/patch.h"

extern char** environ;

namespace mkupdate {
namespace {

namespace fs = std::filesystem;
using ByteVector = std::vector<unsigned char>;

constexpr mode_t kPermissionBits = 0777;

std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + strerror(errno);
}

// A file (an archive, a patch) under a temporary name beside its
// destination, renamed into place by Commit and removed otherwise, so a
// failed run leaves nothing behind.
class PendingFile {
 public:
  explicit PendingFile(const std::string& destination) : destination_(destination) {
    const size_t slash = destination.rfind('/');
    std::string name =
        (slash == std::string::npos ? std::string("./") : destination.substr(0, slash + 1)) +
        ".mkupdate-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd >= 0) {
      close(fd);
      path_ = name;
    }
  }
  ~PendingFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  bool Commit(std::string* error) {
    chmod(path_.c_str(), 0644);
    if (rename(path_.c_str(), destination_.c_str()) != 0) {
      *error = SystemError("cannot write", destination_);
      return false;
    }
    path_.clear();
    return true;
  }

 private:
  std::string destination_;
  std::string path_;
};

bool WriteWholeFile(const std::string& path, std::span<const unsigned char> data,
                    std::string* error) {
  UniqueFile file(fopen(path.c_str(), "wb"));
  if (!file || fwrite(data.data(), 1, data.size(), file.get()) != data.size() ||
      fflush(file.get()) != 0) {
    *error = SystemError("cannot write", path);
    return false;
  }
  return true;
}

}  // namespace

bool ReadWholeFile(const std::string& path, ByteVector* data, std::string* error) {
  UniqueFile file(fopen(path.c_str(), "rb"));
  struct stat st;
  if (!file || fstat(fileno(file.get()), &st) != 0) {
    *error = SystemError("cannot read", path);
    return false;
  }
  data->resize(static_cast<size_t>(st.st_size));
  if (fread(data->data(), 1, data->size(), file.get()) != data->size()) {
    *error = SystemError("cannot read", path);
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
  return WriteWholeFile(pending.path(), data, error) && pending.Commit(error);
}

namespace {

std::span<const unsigned char> AsBytes(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A directory that goes away with everything in it.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& pattern) {
    std::string name = pattern + "XXXXXX";
    if (mkdtemp(name.data())) path_ = name;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- what goes into the update

enum class JobKind { kAdd, kPatchOrAdd };
enum class Outcome { kUnchanged, kAdded, kPatched, kFailed };

// One file of the new tree that needs an item.
struct Job {
  JobKind kind;
  std::string path;
  uint32_t flags;
  uint64_t size;
};

struct JobResult {
  Outcome outcome = Outcome::kFailed;
  uint64_t stored_size = 0;
  std::string error;
};

// Entries a manifest cannot express, and the entries below them.
class Refusals {
 public:
  explicit Refusals(bool skip) : skip_(skip) {}

  // True when `path` or a directory above it has been refused already.
  bool Covers(const std::string& path) const {
    for (std::string p = path; !p.empty(); p = ParentOf(p)) {
      if (refused_.count(p)) return true;
    }
    return false;
  }
  void Refuse(const std::string& path, const std::string& reason) {
    refused_.insert(path);
    lines_.push_back((skip_ ? "warning: leaving out " : "unsupported: ") + path + ": " + reason);
  }
  // Refuses `path` when its name cannot be written; returns true then.
  bool RefuseName(const std::string& path) {
    const std::string reason = UnsupportedNameReason(path);
    if (!reason.empty()) Refuse(path, reason);
    return !reason.empty();
  }
  bool any() const { return !lines_.empty(); }
  const std::vector<std::string>& lines() const { return lines_; }
  const std::set<std::string>& paths() const { return refused_; }

 private:
  bool skip_;
  std::set<std::string> refused_;
  std::vector<std::string> lines_;
};

// The update being assembled: manifest lines in order and the jobs whose
// results decide the add and patch lines.
struct UpdatePlan {
  std::vector<std::string> removals;      // remove lines, first
  std::vector<Job> jobs;                  // add or patch lines, in path order
  std::vector<std::string> dir_removals;  // rmdir lines, last
};

bool IsReservedItemName(const std::string& path) {
  return path == kManifestV2Name || path == kManifestName;
}

// Queues the file at `path` of the new tree, unless it cannot be added.
void AddFileJob(const std::string& path, const TreeEntry& entry, JobKind kind, Refusals* refusals,
                UpdatePlan* plan) {
  if (refusals->RefuseName(path)) return;
  if (IsReservedItemName(path)) {
    refusals->Refuse(path, "name is taken by the manifest item");
    return;
  }
  plan->jobs.push_back(
      {kind, path, static_cast<uint32_t>(entry.mode & kPermissionBits), entry.size});
}

// Checks an entry of the new tree that is not a regular file; returns false
// when it was refused.
bool CheckNonFile(const std::string& path, const TreeEntry& entry, const TreeEntry* old_entry,
                  Refusals* refusals) {
  switch (entry.kind) {
    case EntryKind::kSymlink:
      refusals->Refuse(path, "symbolic link");
      return false;
    case EntryKind::kOther:
      refusals->Refuse(path, "device, pipe or socket");
      return false;
    case EntryKind::kDirectory:
      if (old_entry && old_entry->kind != EntryKind::kDirectory) {
        refusals->Refuse(path, "a file became a directory");
        return false;
      }
      if (entry.is_empty && !old_entry) {
        refusals->Refuse(path, "empty directory");
        return false;
      }
      return true;
    case EntryKind::kFile:
      break;
  }
  return true;
}

void PlanComplete(const Tree& new_tree, Refusals* refusals, UpdatePlan* plan) {
  for (const auto& [path, entry] : new_tree) {
    if (refusals->Covers(path)) continue;
    if (entry.kind != EntryKind::kFile) {
      CheckNonFile(path, entry, nullptr, refusals);
      continue;
    }
    AddFileJob(path, entry, JobKind::kAdd, refusals, plan);
  }
}

void PlanNewEntries(const Tree& old_tree, const Tree& new_tree, Refusals* refusals,
                    UpdatePlan* plan) {
  for (const auto& [path, entry] : new_tree) {
    if (refusals->Covers(path)) continue;
    auto old_it = old_tree.find(path);
    const TreeEntry* old_entry = old_it == old_tree.end() ? nullptr : &old_it->second;
    if (entry.kind != EntryKind::kFile) {
      CheckNonFile(path, entry, old_entry, refusals);
      continue;
    }
    if (old_entry && old_entry->kind == EntryKind::kDirectory) {
      refusals->Refuse(path, "a directory became a file");
      continue;
    }
    // A patch keeps the old file's mode, so a changed mode needs an add.
    const bool patchable = old_entry && old_entry->kind == EntryKind::kFile &&
                           (old_entry->mode & kPermissionBits) == (entry.mode & kPermissionBits);
    AddFileJob(path, entry, patchable ? JobKind::kPatchOrAdd : JobKind::kAdd, refusals, plan);
  }
}

void PlanRemovals(const Tree& old_tree, const Tree& new_tree, Refusals* refusals,
                  UpdatePlan* plan) {
  for (const auto& [path, entry] : old_tree) {
    if (new_tree.count(path) || refusals->Covers(path)) continue;
    if (entry.kind == EntryKind::kOther) {
      refusals->Refuse(path, "device, pipe or socket");
      continue;
    }
    if (refusals->RefuseName(path)) continue;
    if (entry.kind == EntryKind::kDirectory) {
      plan->dir_removals.push_back("rmdir \"" + path + "/\"");
    } else {
      plan->removals.push_back("remove \"" + path + "\"");
    }
  }
  // Reverse byte order puts every directory after the ones inside it.
  std::reverse(plan->dir_removals.begin(), plan->dir_removals.end());
}

// ---- the work: patches and compression on a pool of threads

struct Progress {
  std::atomic<size_t> files_done{0};
  std::atomic<uint64_t> bytes_done{0};
  size_t files_total = 0;
  uint64_t bytes_total = 0;
};

JobResult RunJob(const Job& job, const std::string& old_root, const std::string& new_root,
                 const std::string& output) {
  JobResult result;
  MappedFile new_file;
  if (!new_file.Open(new_root + "/" + job.path, &result.error)) return result;
  const std::span<const unsigned char> new_data = new_file.bytes();
  ByteVector patch;
  if (job.kind == JobKind::kPatchOrAdd) {
    MappedFile old_file;
    if (!old_file.Open(old_root + "/" + job.path, &result.error)) return result;
    const std::span<const unsigned char> old_data = old_file.bytes();
    if (std::ranges::equal(old_data, new_data)) {
      result.outcome = Outcome::kUnchanged;
      return result;
    }
    std::string ignored;  // a file the generator cannot take is added whole
    if (!MakePatch(old_data, new_data, true, &patch, &ignored)) patch.clear();
  }
  ByteVector compressed;
  if (!Bz2Compress(new_data, &compressed)) {
    result.error = "out of memory compressing " + job.path;
    return result;
  }
  const bool use_patch = !patch.empty() && patch.size() < compressed.size();
  const ByteVector& item = use_patch ? patch : compressed;
  if (!WriteWholeFile(output, item, &result.error)) return result;
  result.outcome = use_patch ? Outcome::kPatched : Outcome::kAdded;
  result.stored_size = item.size();
  return result;
}

void DrawProgress(const Progress& progress, std::chrono::steady_clock::time_point start,
                  bool last) {
  constexpr int kWidth = 30;
  const size_t done = progress.files_done;
  const int filled =
      progress.files_total ? static_cast<int>(kWidth * done / progress.files_total) : kWidth;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  fprintf(stderr, "\r[%s%s] %zu/%zu files  %.1f/%.1f MB  %lld:%02lld%s",
          std::string(filled, '#').c_str(), std::string(kWidth - filled, ' ').c_str(), done,
          progress.files_total, progress.bytes_done / 1e6, progress.bytes_total / 1e6,
          static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60),
          last ? "\n" : "");
  fflush(stderr);
}

// Runs every job; result i belongs to job i and its item is file
// "<items_dir>/<i>", so the outcome does not depend on the thread count.
std::vector<JobResult> RunJobs(const std::vector<Job>& jobs, const std::string& old_root,
                               const std::string& new_root, const std::string& items_dir,
                               const BuildOptions& options) {
  std::vector<JobResult> results(jobs.size());
  Progress progress;
  progress.files_total = jobs.size();
  for (const Job& job : jobs) progress.bytes_total += job.size;

  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable finished;
  size_t running = 0;
  auto worker = [&] {
    for (size_t i; !failed && (i = next++) < jobs.size();) {
      results[i] = RunJob(jobs[i], old_root, new_root, items_dir + "/" + std::to_string(i));
      if (results[i].outcome == Outcome::kFailed) failed = true;
      progress.files_done++;
      progress.bytes_done += jobs[i].size;
    }
    std::lock_guard lock(mutex);
    --running;
    finished.notify_all();
  };
  unsigned count = options.threads ? options.threads : std::thread::hardware_concurrency();
  count = static_cast<unsigned>(std::clamp<size_t>(count, 1, std::max<size_t>(jobs.size(), 1)));
  std::vector<std::thread> threads;
  running = count;
  for (unsigned t = 0; t < count; ++t) threads.emplace_back(worker);

  const auto start = std::chrono::steady_clock::now();
  {
    std::unique_lock lock(mutex);
    while (running > 0) {
      if (options.progress) DrawProgress(progress, start, false);
      finished.wait_for(lock, std::chrono::milliseconds(200));
    }
  }
  for (std::thread& thread : threads) thread.join();
  if (options.progress) DrawProgress(progress, start, true);
  return results;
}

// ---- the archive

// Picks "<path>.patch", or with a number added when an item of that name
// exists already.
std::string PatchItemName(const std::string& path, std::set<std::string>* names) {
  std::string name = path + ".patch";
  for (int n = 1; names->count(name); ++n) name = path + ".patch." + std::to_string(n);
  names->insert(name);
  return name;
}

struct ArchiveItem {
  std::string name;
  std::string data_path;
  uint32_t flags;
};

// Turns the job results into manifest lines and items; fills the counts.
bool AssembleManifest(const UpdatePlan& plan, const std::vector<JobResult>& results,
                      const std::string& items_dir, std::string* body,
                      std::vector<ArchiveItem>* items, BuildSummary* summary, std::string* error) {
  std::set<std::string> names = {kManifestV2Name, kManifestName};
  for (const Job& job : plan.jobs) names.insert(job.path);
  for (const std::string& line : plan.removals) *body += line + "\n";
  for (size_t i = 0; i < plan.jobs.size(); ++i) {
    const Job& job = plan.jobs[i];
    const JobResult& result = results[i];
    const std::string data = items_dir + "/" + std::to_string(i);
    switch (result.outcome) {
      case Outcome::kFailed:
        *error = result.error.empty() ? "stopped after another failure" : result.error;
        return false;
      case Outcome::kUnchanged:
        continue;
      case Outcome::kAdded:
        *body += "add \"" + job.path + "\"\n";
        items->push_back({job.path, data, job.flags});
        ++summary->added;
        break;
      case Outcome::kPatched: {
        const std::string name = PatchItemName(job.path, &names);
        *body += "patch \"" + name + "\" \"" + job.path + "\"\n";
        items->push_back({name, data, job.flags});
        ++summary->patched;
        break;
      }
    }
    summary->bytes_before += job.size;
    summary->bytes_after += result.stored_size;
  }
  for (const std::string& line : plan.dir_removals) *body += line + "\n";
  summary->removed = plan.removals.size();
  summary->removed_dirs = plan.dir_removals.size();
  return true;
}

bool WriteManifestItem(const std::string& path, const std::string& text, std::string* error) {
  ByteVector compressed;
  if (!Bz2Compress(AsBytes(text), &compressed)) {
    *error = "out of memory compressing the manifest";
    return false;
  }
  return WriteWholeFile(path, compressed, error);
}

bool WriteArchive(const std::string& destination, const std::string& scratch,
                  const std::string& type, const std::string& body,
                  const std::vector<ArchiveItem>& file_items, const BuildOptions& options,
                  std::string* error) {
  const std::string v2 = scratch + "/manifest-v2";
  const std::string v1 = scratch + "/manifest";
  if (!WriteManifestItem(v2, "type \"" + type + "\"\n" + body, error) ||
      !WriteManifestItem(v1, body, error)) {
    return false;
  }
  std::vector<KabBuildItem> items = {{kManifestV2Name, v2.c_str(), 0644},
                                     {kManifestName, v1.c_str(), 0644}};
  for (const ArchiveItem& item : file_items) {
    items.push_back({item.name.c_str(), item.data_path.c_str(), item.flags});
  }
  std::string channel = options.channel;
  std::string version = options.version;
  ProductInfo info{channel.data(), version.data()};
  if (kab_build_items(destination.c_str(), static_cast<int>(items.size()), items.data(), &info) !=
      0) {
    *error = "cannot write the archive " + destination;
    return false;
  }
  return true;
}

// ---- verification with the real updater

std::string ProgramDirectory() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return ".";
  buffer[n] = '\0';
  return ParentOf(buffer);
}

// Copies the tree below `from` into the existing directory `to`, keeping
// modes; entries that are neither files, directories nor links are left out.
bool CopyTree(const std::string& from, const std::string& to, std::string* error) {
  Tree tree;
  if (!ScanTree(from, &tree, error)) return false;
  std::error_code ec;
  for (const auto& [path, entry] : tree) {
    const std::string source = from + "/" + path;
    const std::string target = to + "/" + path;
    switch (entry.kind) {
      case EntryKind::kDirectory:
        fs::create_directory(target, ec);
        if (!ec) chmod(target.c_str(), entry.mode & 07777);
        break;
      case EntryKind::kFile:
        fs::copy_file(source, target, ec);
        if (!ec) chmod(target.c_str(), entry.mode & 07777);
        break;
      case EntryKind::kSymlink:
        fs::copy_symlink(source, target, ec);
        break;
      case EntryKind::kOther:
        break;
    }
    if (ec) {
      *error = "cannot copy " + source + ": " + ec.message();
      return false;
    }
  }
  return true;
}

bool RunUpdater(const std::string& updater, const std::string& update_dir,
                const std::string& apply_dir, std::string* error) {
  // The update must run as a plain, windowless normal update.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "ZAV_OS_UPDATE" ||
        name == "ZAV_NO_REPLACE_FALLBACK") {
      continue;
    }
    env_strings.push_back(entry);
  }
  std::vector<char*> env;
  for (std::string& entry : env_strings) env.push_back(entry.data());
  env.push_back(nullptr);
  std::string program = updater, a1 = update_dir, a2 = apply_dir;
  char* argv[] = {program.data(), a1.data(), a2.data(), nullptr};

  const pid_t pid = fork();
  if (pid < 0) {
    *error = SystemError("cannot start", updater);
    return false;
  }
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    execve(program.c_str(), argv, env.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ByteVector status_text;
  std::string ignored;
  ReadWholeFile(update_dir + "/update.status", &status_text, &ignored);
  const std::string text(status_text.begin(), status_text.end());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && text == "succeeded\n") return true;
  *error =
      "verification failed: the updater " + updater + " did not apply the archive" +
      (WIFEXITED(status) && WEXITSTATUS(status) == 127
           ? " (it could not be started)"
           : " (status: " + (text.empty() ? std::string("none") : text.substr(0, text.find('\n'))) +
                 ")");
  return false;
}

// Directories of `tree` that hold entries, all of them left out (directly
// or deeper down); the update cannot make them.
std::set<std::string> HollowDirectories(const Tree& tree, const Refusals& refusals) {
  std::set<std::string> with_kept;
  for (const auto& [path, entry] : tree) {
    const bool holds_nothing = entry.kind == EntryKind::kDirectory && !entry.is_empty;
    if (holds_nothing || refusals.Covers(path)) continue;
    for (std::string p = ParentOf(path); !p.empty(); p = ParentOf(p)) with_kept.insert(p);
  }
  std::set<std::string> hollow;
  for (const auto& [path, entry] : tree) {
    if (entry.kind == EntryKind::kDirectory && !entry.is_empty && !with_kept.count(path)) {
      hollow.insert(path);
    }
  }
  return hollow;
}

// The entries of `tree` that take part in the comparison.
Tree Comparable(const Tree& tree, const Refusals& refusals, const std::set<std::string>& hollow) {
  Tree kept;
  for (const auto& [path, entry] : tree) {
    if (!refusals.Covers(path) && !hollow.count(path)) kept[path] = entry;
  }
  return kept;
}

bool SameEntry(const std::string& root_a, const std::string& root_b, const std::string& path,
               const TreeEntry& a, const TreeEntry& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == EntryKind::kSymlink) {
    std::error_code ec_a, ec_b;
    return fs::read_symlink(root_a + "/" + path, ec_a) ==
           fs::read_symlink(root_b + "/" + path, ec_b);
  }
  if (a.kind != EntryKind::kFile) return true;
  if ((a.mode & 07777) != (b.mode & 07777) || a.size != b.size) return false;
  ByteVector data_a, data_b;
  std::string ignored;
  return ReadWholeFile(root_a + "/" + path, &data_a, &ignored) &&
         ReadWholeFile(root_b + "/" + path, &data_b, &ignored) && data_a == data_b;
}

// Compares the updated tree with the new tree; returns the differences.
std::string CompareTrees(const std::string& result_root, const std::string& new_root,
                         const Refusals& refusals) {
  Tree result_tree, new_tree;
  std::string error;
  if (!ScanTree(result_root, &result_tree, &error) || !ScanTree(new_root, &new_tree, &error)) {
    return error;
  }
  const std::set<std::string> hollow = HollowDirectories(new_tree, refusals);
  const Tree got = Comparable(result_tree, refusals, hollow);
  const Tree want = Comparable(new_tree, refusals, hollow);
  std::string differences;
  for (const auto& [path, entry] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      differences += "\n  missing after the update: " + path;
    } else if (!SameEntry(result_root, new_root, path, it->second, entry)) {
      differences += "\n  differs after the update: " + path;
    }
  }
  for (const auto& [path, entry] : got) {
    if (!want.count(path)) differences += "\n  left over after the update: " + path;
  }
  return differences;
}

bool Verify(const std::string& old_root, const std::string& new_root, const std::string& archive,
            const Refusals& refusals, const BuildOptions& options, std::string* error) {
  const std::string updater =
      options.updater_path.empty() ? ProgramDirectory() + "/updater" : options.updater_path;
  ScratchDir scratch(fs::temp_directory_path().string() + "/mkupdate-verify-");
  if (!scratch.ok()) {
    *error = SystemError("cannot create a scratch directory in", fs::temp_directory_path());
    return false;
  }
  const std::string update_dir = scratch.path() + "/update";
  const std::string apply_dir = scratch.path() + "/install";
  std::error_code ec;
  fs::create_directory(update_dir, ec);
  fs::create_directory(apply_dir, ec);
  if (!old_root.empty() && !CopyTree(old_root, apply_dir, error)) return false;
  fs::copy_file(archive, update_dir + "/update.kab", ec);
  if (ec) {
    *error = "cannot copy the archive for verification: " + ec.message();
    return false;
  }
  if (!RunUpdater(updater, update_dir, apply_dir, error)) return false;
  const std::string differences = CompareTrees(apply_dir, new_root, refusals);
  if (!differences.empty()) {
    *error = "verification failed: the updated tree differs from " + new_root + differences;
    return false;
  }
  return true;
}

// ---- the whole run

BuildResult Build(const std::string& old_root, const std::string& new_root,
                  const std::string& archive, const std::string& type, const UpdatePlan& plan,
                  const Refusals& refusals, const BuildOptions& options) {
  BuildResult result;
  if (refusals.any() && !options.skip_unsupported) {
    for (const std::string& line : refusals.lines()) {
      result.error += (result.error.empty() ? "" : "\n") + line;
    }
    return result;
  }
  result.warnings = refusals.lines();
  PendingFile pending(archive);
  ScratchDir scratch(pending.path() + ".items-");
  if (!pending.ok() || !scratch.ok()) {
    result.error = SystemError("cannot create a temporary file beside", archive);
    return result;
  }
  const std::vector<JobResult> outcomes =
      RunJobs(plan.jobs, old_root, new_root, scratch.path(), options);
  std::string body;
  std::vector<ArchiveItem> items;
  if (!AssembleManifest(plan, outcomes, scratch.path(), &body, &items, &result.summary,
                        &result.error)) {
    return result;
  }
  // The updater fails an update without actions, so such an archive is useless.
  if (body.empty()) {
    result.error = "nothing to update: " + new_root + " holds the same files as " + old_root;
    return result;
  }
  if (!WriteArchive(pending.path(), scratch.path(), type, body, items, options, &result.error)) {
    return result;
  }
  if (options.verify &&
      !Verify(old_root, new_root, pending.path(), refusals, options, &result.error)) {
    return result;
  }
  struct stat st;
  if (stat(pending.path().c_str(), &st) == 0) result.summary.archive_size = st.st_size;
  result.ok = pending.Commit(&result.error);
  return result;
}

}  // namespace

BuildResult WritePrecomplete(const std::string& dir, const BuildOptions& options) {
  BuildResult result;
  Tree tree;
  if (!ScanTree(dir, &tree, &result.error)) return result;
  tree[kPrecompleteName] = TreeEntry{};  // lists itself, also when written for the first time
  Refusals refusals(options.skip_unsupported);
  Tree listed;
  for (const auto& [path, entry] : tree) {
    if (refusals.Covers(path)) continue;
    if (entry.kind == EntryKind::kOther) {
      refusals.Refuse(path, "device, pipe or socket");
    } else if (!refusals.RefuseName(path)) {
      listed[path] = entry;
    }
  }
  if (refusals.any() && !options.skip_unsupported) {
    for (const std::string& line : refusals.lines()) {
      result.error += (result.error.empty() ? "" : "\n") + line;
    }
    return result;
  }
  result.warnings = refusals.lines();
  result.ok =
      WriteWholeFile(dir + "/" + kPrecompleteName, AsBytes(PrecompleteText(listed)), &result.error);
  return result;
}

BuildResult BuildCompleteUpdate(const std::string& new_dir, const std::string& archive,
                                const BuildOptions& options) {
  BuildResult result;
  Tree new_tree;
  if (!ScanTree(new_dir, &new_tree, &result.error)) return result;
  auto precomplete = new_tree.find(kPrecompleteName);
  if (precomplete == new_tree.end() || precomplete->second.kind != EntryKind::kFile) {
    result.error = new_dir + "/" + kPrecompleteName +
                   " is missing: a complete update needs it (make it with 'mkupdate "
                   "precomplete " +
                   new_dir + "')";
    return result;
  }
  Refusals refusals(options.skip_unsupported);
  UpdatePlan plan;
  PlanComplete(new_tree, &refusals, &plan);
  return Build("", new_dir, archive, "complete", plan, refusals, options);
}

BuildResult BuildPartialUpdate(const std::string& old_dir, const std::string& new_dir,
                               const std::string& archive, const BuildOptions& options) {
  BuildResult result;
  Tree old_tree, new_tree;
  if (!ScanTree(old_dir, &old_tree, &result.error) ||
      !ScanTree(new_dir, &new_tree, &result.error)) {
    return result;
  }
  Refusals refusals(options.skip_unsupported);
  UpdatePlan plan;
  PlanNewEntries(old_tree, new_tree, &refusals, &plan);
  PlanRemovals(old_tree, new_tree, &refusals, &plan);
  return Build(old_dir, new_dir, archive, "partial", plan, refusals, options);
}

bool DiffFiles(const std::string& old_path, const std::string& new_path,
               const std::string& patch_path, bool compress, std::string* error) {
  MappedFile old_file, new_file;
  ByteVector patch;
  if (!old_file.Open(old_path, error) || !new_file.Open(new_path, error)) return false;
  if (!MakePatch(old_file.bytes(), new_file.bytes(), compress, &patch, error)) {
    *error = "cannot diff " + old_path + " and " + new_path + ": " + *error;
    return false;
  }
  return WriteFileReplacing(patch_path, patch, error);
}

bool ApplyPatchFile(const std::string& old_path, const std::string& patch_path,
                    const std::string& new_path, std::string* error) {
  MappedFile old_file, patch;
  if (!old_file.Open(old_path, error) || !patch.Open(patch_path, error)) return false;
  const std::span<const unsigned char> old_data = old_file.bytes();
  // The applier reads from a stream; an anonymous in-memory file holds the
  // (decompressed) patch.
  UniqueFile patch_file(fdopen(memfd_create("patch", MFD_CLOEXEC), "w+b"));
  auto to_stream = [&patch_file](const unsigned char* data, size_t size) {
    return fwrite(data, 1, size, patch_file.get()) == size;
  };
  if (!patch_file) {
    *error = "cannot buffer the patch in memory";
    return false;
  }
  if (LooksLikeBz2(patch.bytes())) {
    if (!Bz2DecompressTo(patch.bytes(), to_stream)) {
      *error = patch_path + ": damaged bzip2 data";
      return false;
    }
  } else if (!to_stream(patch.bytes().data(), patch.bytes().size())) {
    *error = "cannot buffer the patch in memory";
    return false;
  }
  if (fflush(patch_file.get()) != 0) {
    *error = "cannot buffer the patch in memory";
    return false;
  }
  rewind(patch_file.get());
  PatchHeader header;
  if (read_patch_header(patch_file.get(), &header) != OK) {
    *error = patch_path + ": not a valid patch";
    return false;
  }
  if (header.source_length != old_data.size() ||
      header.source_crc32 != crc32_bzip2(old_data.data(), old_data.size())) {
    *error = old_path + " is not the file this patch was made for";
    return false;
  }
  PendingFile pending(new_path);
  UniqueFile output(pending.ok() ? fopen(pending.path().c_str(), "wb") : nullptr);
  if (!output) {
    *error = SystemError("cannot write", new_path);
    return false;
  }
  const int rv = apply_patch(&header, patch_file.get(), old_data.data(), output.get());
  if (rv != OK) {
    *error = patch_path + ": the patch cannot be applied (code " + std::to_string(rv) + ")";
    return false;
  }
  if (fflush(output.get()) != 0) {
    *error = SystemError("cannot write", new_path);
    return false;
  }
  output.reset();
  return pending.Commit(error);
}

}  // namespace mkupdate
