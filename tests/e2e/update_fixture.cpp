#include "tests/e2e/update_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "archive/bz2_file.h"
#include "archive/kab.h"
#include "tests/support/test_support.h"
#include "updater/patch.h"

namespace e2e {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

void WriteUpdateArchive(const std::string& path, const std::vector<ArchiveItem>& items) {
  TempDir scratch;
  std::vector<std::string> compressed;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string raw = scratch / ("raw" + std::to_string(i));
    compressed.push_back(scratch / ("item" + std::to_string(i)));
    WriteFile(raw, items[i].content);
    if (bz2_compress_file(raw.c_str(), compressed.back().c_str(), 9) != 0) {
      throw std::runtime_error("cannot compress " + items[i].name);
    }
  }
  std::vector<KabBuildItem> entries;
  for (size_t i = 0; i < items.size(); ++i) {
    entries.push_back({items[i].name.c_str(), compressed[i].c_str(), items[i].mode});
  }
  char channel[] = "release";
  char version[] = "2";
  ProductInfo info = {channel, version};
  if (kab_build_items(path.c_str(), static_cast<int>(entries.size()), entries.data(), &info) != 0) {
    throw std::runtime_error("cannot build " + path);
  }
}

namespace {

void PutBigEndian(std::string* out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(value >> shift));
}

}  // namespace

std::string MakePatch(const std::string& source, const std::string& target) {
  size_t common = std::min(source.size(), target.size());
  std::string diff(common, '\0');
  for (size_t i = 0; i < common; ++i) diff[i] = static_cast<char>(target[i] - source[i]);
  std::string extra = target.substr(common);

  std::string patch = "ZDELTA10";
  PutBigEndian(&patch, static_cast<uint32_t>(source.size()));
  PutBigEndian(&patch,
               crc32_bzip2(reinterpret_cast<const unsigned char*>(source.data()), source.size()));
  PutBigEndian(&patch, static_cast<uint32_t>(target.size()));
  PutBigEndian(&patch, 12);
  PutBigEndian(&patch, static_cast<uint32_t>(diff.size()));
  PutBigEndian(&patch, static_cast<uint32_t>(extra.size()));
  PutBigEndian(&patch, static_cast<uint32_t>(common));
  PutBigEndian(&patch, static_cast<uint32_t>(extra.size()));
  PutBigEndian(&patch, 0);
  return patch + diff + extra;
}

pid_t StartUpdater(const std::vector<std::string>& args, const UpdaterOptions& options,
                   const std::string& error_file) {
  std::vector<std::string> argv_text = {UPDATER_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = options.env;

  fflush(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;

  // Child: nothing here may return.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "ZAV_OS_UPDATE", "ZAV_NO_REPLACE_FALLBACK",
                           "ZAV_PROCESS_UPDATES", "NO_EM_RESTART", "ZAV_LAUNCHED_CHILD"}) {
    unsetenv(name);
  }
  for (auto& entry : env) putenv(entry.data());
  int error_fd = open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (error_fd < 0 || dup2(error_fd, STDERR_FILENO) < 0) _exit(250);
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(251);
  if (options.uid != 0) {
    if (setgroups(0, nullptr) != 0 || setgid(options.uid) != 0 || setuid(options.uid) != 0) {
      _exit(252);
    }
  }
  if (options.max_processes != 0) {
    rlimit limit = {static_cast<rlim_t>(options.max_processes),
                    static_cast<rlim_t>(options.max_processes)};
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(253);
  }
  execv(argv[0], argv.data());
  _exit(254);
}

int WaitForExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

UpdaterResult RunUpdater(const std::vector<std::string>& args, const UpdaterOptions& options) {
  TempDir scratch;
  std::string error_file = scratch / "stderr";
  UpdaterResult result;
  result.status = WaitForExit(StartUpdater(args, options, error_file));
  result.error_output = ReadFile(error_file);
  return result;
}

std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& [path, info] : testing_support::SnapshotTree(root)) {
    std::ostringstream description;
    if (S_ISLNK(info.mode)) {
      description << "l -> " << info.data;
    } else {
      description << (S_ISDIR(info.mode) ? "d " : "f ") << std::oct << (info.mode & 07777);
      if (!S_ISDIR(info.mode)) description << " " << info.data;
    }
    out[path] = description.str();
  }
  return out;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream text(ReadFile(path));
  std::string line;
  while (std::getline(text, line)) lines.push_back(line);
  return lines;
}

}  // namespace e2e
