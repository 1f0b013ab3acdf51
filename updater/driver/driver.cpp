// SPDX-License-Identifier: MIT
#include "updater/driver/driver.h"

#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/install_layout.h"
#include "common/paths.h"
#include "common/raii.h"
#include "common/update_log.h"
#include "updater/driver/health_check.h"
#include "updater/driver/journal.h"
#include "updater/driver/lock.h"
#include "updater/driver/replace.h"
#include "updater/fileops.h"
#include "updater/previous/previous.h"
#include "updater/settings/update_settings.h"
#include "updater/state/update_state.h"

namespace {

constexpr char kUsage[] =
    "Usage: updater update-dir apply-to-dir [wait-pid [callback-working-dir callback-path "
    "args...]]\n";
// The usage line above followed by the installation commands.
constexpr char kFullUsage[] =
    "       updater --recover install-dir    finish an interrupted update\n"
    "       updater --status install-dir     the installed and the previous version\n"
    "       updater --confirm install-dir    the installed version works: keep it\n"
    "       updater --rollback install-dir   go back to the previous version\n"
    "       updater --version\n"
    "       updater --help\n";

// Environment entries handed to putenv: the environment points into them
// until execv, so they live as long as the process.
char os_update_entry[] = "ZAV_OS_UPDATE=";
char no_restart_entry[] = "NO_EM_RESTART=";
char launched_child_entry[] = "ZAV_LAUNCHED_CHILD=1";

// Positions on the command line, counted with the program name at 0.
enum ArgPosition {
  kUpdateDirArg = 1,
  kApplyToDirArg = 2,
  kWaitPidArg = 3,
  kCallbackDirArg = 4,
  kCallbackPathArg = 5,
};

// The longest directory the updater takes: every path it builds below one
// must fit its kPathBufferSize-byte buffers, and one cut short would name
// another place.
constexpr size_t kMaxDirLength = kPathBufferSize - 1;

bool IsRelative(const char* path) { return path[0] != '\0' && path[0] != '/'; }

// `path` made absolute against the working directory; false when the
// working directory is unknown.
bool MakeAbsolute(const char* path, std::string* absolute) {
  if (!IsRelative(path)) {
    *absolute = path;
    return true;
  }
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof(cwd))) return false;
  *absolute = std::string(cwd) + "/" + path;
  return true;
}

// The installation of an update of `apply_to` in `mode`: apply_to itself in
// a normal update, its parent otherwise. Empty when there is none.
std::string InstallDirOf(const std::string& apply_to, UpdateMode mode) {
  if (mode == UpdateMode::kNormal) return apply_to;
  std::string dir = apply_to;
  size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash + 1 == dir.size()) {
    dir.resize(slash);
    slash = dir.rfind('/');
    if (slash == std::string::npos) return std::string();
  }
  dir.resize(slash);
  return dir;
}

// Why an update's command line cannot be taken.
enum class ArgumentError { kNone, kNoWorkingDir, kUpdateDirTooLong, kApplyToDirTooLong };

// The update's command line (at least the two directories) as one value. A
// relative directory is resolved against the starting working directory
// right away: the process later changes into the apply-to directory, and a
// relative update directory would then name a place inside the
// installation.
ArgumentError ParseInvocation(int argc, char** argv, Invocation* invocation) {
  invocation->program_name = argv[0];
  if (!MakeAbsolute(argv[kUpdateDirArg], &invocation->update_dir) ||
      !MakeAbsolute(argv[kApplyToDirArg], &invocation->apply_to_dir)) {
    return ArgumentError::kNoWorkingDir;
  }
  std::string& apply_to = invocation->apply_to_dir;
  if (!apply_to.empty() && apply_to.back() == '/') apply_to.pop_back();
  if (invocation->update_dir.size() > kMaxDirLength) return ArgumentError::kUpdateDirTooLong;
  if (apply_to.size() > kMaxDirLength) return ArgumentError::kApplyToDirTooLong;

  // The wait-pid argument, with atoi semantics, selects the mode.
  if (argc > kWaitPidArg) {
    invocation->wait_pid = atoi(argv[kWaitPidArg]);
    if (invocation->wait_pid == -1) {
      invocation->mode = UpdateMode::kBackground;
    } else if (strstr(argv[kWaitPidArg], "/replace")) {
      invocation->mode = UpdateMode::kReplace;
    }
  }
  invocation->install_dir = InstallDirOf(apply_to, invocation->mode);
  if (argc > kCallbackDirArg) invocation->callback_dir = argv[kCallbackDirArg];
  // GTK may have shortened the vector: argc counts what is left.
  for (int i = kCallbackPathArg; i < argc; i++) invocation->relaunch.emplace_back(argv[i]);
  invocation->os_update = getenv("ZAV_OS_UPDATE") != nullptr;
  return ArgumentError::kNone;
}

// Says why the command line was refused; a status goes only into an update
// directory that could be taken.
void ReportArgumentError(ArgumentError error, const Invocation& invocation) {
  switch (error) {
    case ArgumentError::kNone:
      return;
    case ArgumentError::kNoWorkingDir:
      fputs("Could not get the working directory\n", stderr);
      return;
    case ArgumentError::kUpdateDirTooLong:
      fprintf(stderr, "updater: the update directory is longer than %zu bytes: %s\n", kMaxDirLength,
              invocation.update_dir.c_str());
      return;
    case ArgumentError::kApplyToDirTooLong:
      fprintf(stderr, "updater: failed: %d: the apply-to directory is longer than %zu bytes: %s\n",
              ERR_NO_INSTALL_DIR, kMaxDirLength, invocation.apply_to_dir.c_str());
      WriteStatus(invocation.update_dir,
                  ("failed: " + std::to_string(ERR_NO_INSTALL_DIR) + "\n").c_str());
      return;
  }
}

bool OpenLog(const Invocation& invocation) {
  if (!invocation.replace()) {
    GetUpdateLog().OpenFile(invocation.update_dir.c_str(), "update.log", nullptr, false);
    return true;
  }
  if (invocation.install_dir.empty()) {
    fputs("Could not get the installation directory\n", stderr);
    return false;
  }
  std::string log_dir =
      install_layout::InDir(invocation.install_dir, install_layout::kStagedDirName) + "/updates";
  GetUpdateLog().OpenFile(log_dir.c_str(), "last-update.log", "update.log", true);
  return true;
}

// A zombie still answers kill(pid, 0) although it has ended.
bool IsZombie(pid_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  UniqueFile stat_file(fopen(path, "r"));
  if (!stat_file) return false;
  // The command name in parentheses may hold blanks: the state follows
  // the last ')'.
  char line[1024];
  if (!fgets(line, sizeof(line), stat_file.get())) return false;
  const char* close = strrchr(line, ')');
  return close && close[1] == ' ' && close[2] == 'Z';
}

// Polls the process's existence every 50 ms; used where pidfd_open is not
// available. EPERM means it exists but belongs to someone else.
void PollUntilGone(pid_t pid) {
  while ((kill(pid, 0) == 0 || errno == EPERM) && !IsZombie(pid)) usleep(50000);
}

// Waits for `pid` when it is our child. False when it is not.
bool ReapChild(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0) {
    if (errno != EINTR) return errno != ECHILD;
  }
  return true;
}

// Waits for `pid` to end. The application starts the updater and then
// ends, so its process is usually not our child and waitpid alone would
// return at once while it still runs.
void WaitForProcess(pid_t pid) {
  // Waiting for ourselves would never end.
  if (pid == getpid()) return;
  if (ReapChild(pid)) return;

#ifdef SYS_pidfd_open
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd) {
    pollfd entry = {pidfd.get(), POLLIN, 0};
    while (poll(&entry, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  if (errno == ESRCH) return;  // no such process
#endif
  PollUntilGone(pid);
}

// Enters the apply-to directory, creating its last component if needed.
bool EnterApplyToDir(const std::string& apply_to_dir) {
  if (chdir(apply_to_dir.c_str()) == 0) return true;
  if (mkdir(apply_to_dir.c_str(), 0755) != 0) return false;
  return chdir(apply_to_dir.c_str()) == 0;
}

// Runs DoUpdate on a worker thread (with the progress window on this one in
// a normal update) and joins it. True when the update was committed.
bool RunWorker(const Invocation& invocation, ShowWindowFn show_window) {
  pthread_t worker;
  struct Run {
    const Invocation* invocation;
    bool succeeded = false;
  } run{&invocation};
  auto body = [](void* arg) -> void* {
    Run* run = static_cast<Run*>(arg);
    run->succeeded = DoUpdate(*run->invocation);
    return nullptr;
  };
  if (pthread_create(&worker, nullptr, body, &run) != 0) {
    LOG("failed to start the update thread");
    return false;
  }
  if (invocation.mode == UpdateMode::kNormal && show_window) show_window();
  pthread_join(worker, nullptr);
  return run.succeeded;
}

// The callback program and its arguments, null-terminated, pointing into
// `invocation`.
std::vector<char*> CallbackArgs(const Invocation& invocation) {
  std::vector<char*> callback_args;
  for (const std::string& arg : invocation.relaunch) {
    callback_args.push_back(const_cast<char*>(arg.c_str()));
  }
  callback_args.push_back(nullptr);
  return callback_args;
}

// The environment and working directory the application is started in.
void EnterCallbackEnvironment(const Invocation& invocation) {
  putenv(no_restart_entry);
  putenv(launched_child_entry);
  if (chdir(invocation.callback_dir.c_str()) != 0) LOG("Warning: chdir failed");
}

// Replaces the process with the callback program; returns only when execv
// failed.
void Relaunch(std::vector<char*>& callback_args) {
  GetUpdateLog().CloseFile();
  execv(callback_args[0], callback_args.data());
}

// Whether the update is final without relaunching anything: a health check
// watched the application and kept the update. Otherwise the application is
// still to be started (again), without a check.
// `*succeeded` becomes false when the check failed the update.
bool HealthCheckKeepsUpdate(const UpdateSettings& settings, const Invocation& invocation,
                            InstallationLock* lock, std::vector<char*>& callback_args,
                            bool* succeeded) {
  if (!*succeeded || invocation.background() || invocation.install_dir.empty()) return false;
  if (!HealthCheckApplies(settings.health_check_seconds, settings.keep_previous,
                          callback_args[0] != nullptr, invocation.install_dir.c_str())) {
    return false;
  }
  HealthCheck check = CheckRelaunchedApplication(invocation, lock, settings.health_check_seconds,
                                                 callback_args.data());
  if (check == HealthCheck::kFailed) *succeeded = false;
  return check == HealthCheck::kUpdateKept;
}

// A second updater on a locked installation: it says so in the log (after
// the first one's lines, which it keeps) and on the standard error, and
// changes nothing else: the status is the first one's to write.
void ReportBusy(const Invocation& invocation) {
  GetUpdateLog().OpenFile(invocation.update_dir.c_str(), "update.log", nullptr, true);
  LOG("another updater is working on this installation: %s; giving up",
      invocation.install_dir.c_str());
  GetUpdateLog().CloseFile();
  fprintf(stderr, "updater: another updater is working on this installation: %s; giving up (%d)\n",
          invocation.install_dir.c_str(), ERR_UPDATER_BUSY);
}

void LogRecovery(Recovery recovery) {
  if (recovery == Recovery::kCompleted) LOG("recovered an interrupted update: completed");
  if (recovery == Recovery::kRolledBack) LOG("recovered an interrupted update: rolled back");
}

// Finishes what an interrupted normal update left in the installation,
// before anything else touches it. False when the run must stop: recovery
// failed, or it completed the update that this run was started to apply
// (applying the archive again to the new files would fail on every patch);
// `*succeeded` is set in the second case.
bool RecoverJournal(const Invocation& invocation, bool* succeeded) {
  // The outcome of an update that recovery completed is made durable before
  // the trace that recovery reads is deleted.
  auto report_success = [&](Recovery recovery) {
    if (recovery != Recovery::kCompleted || invocation.background()) return;
    LOG("succeeded");
    WriteStatus(invocation.update_dir, "succeeded\n");
    flush_file_system(invocation.update_dir.c_str());
    *succeeded = true;
  };
  Recovery recovery = RecoverInterruptedUpdate(invocation.install_dir.c_str(), report_success);
  if (recovery == Recovery::kFailed) {
    WriteFailedStatus(invocation.update_dir, ERR_RECOVERY);
    return false;
  }
  return !*succeeded;
}

const char* Describe(Recovery recovery) {
  switch (recovery) {
    case Recovery::kNothingFound:
      return "nothing to recover";
    case Recovery::kRolledBack:
      return "recovered an interrupted update: rolled back";
    case Recovery::kCompleted:
      return "recovered an interrupted update: completed";
    case Recovery::kFailed:
      return "recovery failed";
  }
  return "";
}

// A swap that could not be finished leaves its trees where they are; the
// next start tries again. Recovery of a swap logs nothing (its log lies in
// one of the trees), so the caller says it.
void ReportSwapNotRecovered(const std::string& install_dir) {
  LOG("the interrupted swap of %s could not be recovered", install_dir.c_str());
  fprintf(stderr, "updater: recovery failed: the interrupted swap of %s could not be finished\n",
          install_dir.c_str());
}

// "updater --recover INSTALL_DIR": only finishes an interrupted update or
// swap of the installation, under its lock, and says what it did on the
// standard output. Exit status 0, or the result code after a line on the
// standard error: 44 when recovery failed or refused the journal, 43 when
// the lock was held by another updater for the whole wait.
int RecoverOnly(const char* install_dir) {
  InstallationLock lock;
  if (!lock.Lock(install_dir, kLockWaitMilliseconds)) {
    fprintf(stderr, "updater: another updater is working on this installation: %s\n", install_dir);
    return ERR_UPDATER_BUSY;
  }
  Recovery swap = RecoverInterruptedReplace(install_dir);
  if (swap == Recovery::kCompleted) FinishReplace(install_dir);
  if (swap == Recovery::kFailed) ReportSwapNotRecovered(install_dir);
  if (swap != Recovery::kNothingFound && swap != Recovery::kFailed) puts(Describe(swap));
  Recovery update = swap == Recovery::kFailed ? Recovery::kFailed
                                              : RecoverInterruptedUpdate(install_dir, nullptr);
  if (update == Recovery::kFailed) {
    fprintf(stderr, "updater: recovery of %s failed (%d)\n", install_dir, ERR_RECOVERY);
    return ERR_RECOVERY;
  }
  if (update != Recovery::kNothingFound || swap == Recovery::kNothingFound) {
    puts(Describe(update));
  }
  return 0;
}

// "updater --confirm INSTALL_DIR": the running version is good; it stays
// even when a health check would otherwise roll it back. Nothing kept is
// not an error: there is nothing to go back from.
int ConfirmOnly(const char* install_dir) {
  int rv = ConfirmInstalledVersion(install_dir);
  if (rv == ERR_NO_PREVIOUS_VERSION) {
    puts("nothing to confirm: no previous version is kept");
    return 0;
  }
  if (rv != OK) {
    fprintf(stderr, "updater: could not confirm the installed version of %s (%d)\n", install_dir,
            rv);
    return 1;
  }
  puts("confirmed");
  return 0;
}

// The installation named on the command line, absolute and without a
// trailing slash.
bool AbsoluteInstallDir(const char* dir, std::string* install_dir) {
  if (!MakeAbsolute(dir, install_dir)) return false;
  while (install_dir->size() > 1 && install_dir->back() == '/') install_dir->pop_back();
  return true;
}

// Makes and applies the update that restores the previous version, then
// drops the store. Runs under the installation's lock, after recovery.
int RestorePreviousVersion(const std::string& install_dir) {
  UniqueFd work;
  PreviousRecord record;
  std::vector<DirectoryMode> dir_modes;
  std::string why;
  int rv = PrepareRollback(install_dir.c_str(), &work, &record, &dir_modes, &why);
  if (rv == ERR_NO_PREVIOUS_VERSION) {
    fprintf(stderr, "updater: nothing to roll back to: no previous version is kept in %s\n",
            install_dir.c_str());
    return rv;
  }
  if (rv != OK && !why.empty()) {
    fprintf(stderr, "updater: rollback refused: %d: %s\n", rv, why.c_str());
    return rv;
  }
  if (rv != OK) {
    fprintf(stderr, "updater: rollback failed: %d: could not prepare it\n", rv);
    return rv;
  }
  Invocation rollback;
  // The rollback's private update directory, named through this process's
  // descriptor of it: nobody can swap it for another while it is used.
  rollback.update_dir = "/proc/self/fd/" + std::to_string(work.get());
  rollback.apply_to_dir = install_dir;
  rollback.install_dir = install_dir;
  if (chdir(install_dir.c_str()) != 0) {
    fprintf(stderr, "updater: rollback failed: %d: cannot enter %s\n", ERR_NO_INSTALL_DIR,
            install_dir.c_str());
    return ERR_NO_INSTALL_DIR;
  }
  GetUpdateLog().OpenFile(rollback.update_dir.c_str(), "update.log", nullptr, false);
  LOG("rolling back to the previous version %s", record.previous_version.c_str());
  rv = ApplyRollbackUpdate(rollback, dir_modes);
  GetUpdateLog().CloseFile();
  if (rv != OK) {
    fprintf(stderr, "updater: rollback failed: %d (log: %s/%s/work/update.log)\n", rv,
            install_dir.c_str(), kPreviousDirName);
    return rv;
  }
  DropPreviousVersion(install_dir.c_str());
  printf("rolled back to %s\n", record.previous_version.empty() ? "the previous version"
                                                                : record.previous_version.c_str());
  return 0;
}

// "updater --rollback INSTALL_DIR": goes back to the previous version, as
// an update of its own under the installation's lock and journal. 0 after
// a complete rollback, otherwise a line on the standard error and the
// result code as exit status (1 when the directory cannot be named).
int RollbackOnly(const char* dir) {
  std::string install_dir;
  if (!AbsoluteInstallDir(dir, &install_dir)) {
    fputs("Could not get the working directory\n", stderr);
    return 1;
  }
  InstallationLock lock;
  if (!lock.Lock(install_dir.c_str(), kLockWaitMilliseconds)) {
    fprintf(stderr, "updater: another updater is working on this installation: %s\n",
            install_dir.c_str());
    return ERR_UPDATER_BUSY;
  }
  Recovery swap = RecoverInterruptedReplace(install_dir.c_str());
  if (swap == Recovery::kCompleted) FinishReplace(install_dir);
  if (swap == Recovery::kFailed) ReportSwapNotRecovered(install_dir);
  if (swap == Recovery::kFailed ||
      RecoverInterruptedUpdate(install_dir.c_str(), nullptr) == Recovery::kFailed) {
    fprintf(stderr, "updater: rollback failed: %d: an interrupted update could not be recovered\n",
            ERR_RECOVERY);
    return ERR_RECOVERY;
  }
  return RestorePreviousVersion(install_dir);
}

// "updater --status INSTALL_DIR": the installed version (this updater's
// settings), the previous one and whether the installed one is confirmed.
// 0 when a previous version is kept, 1 when not.
int StatusOnly(const char* dir) {
  std::string install_dir;
  if (!AbsoluteInstallDir(dir, &install_dir)) return 1;
  UpdateSettings settings = ReadUpdateSettings(SettingsPathOfThisProgram());
  const std::string& installed = settings.version;
  printf("installed: %s\n", installed.empty() ? "unknown" : installed.c_str());
  if (!settings.settings_error.empty()) {
    printf("updates are refused: %s\n", settings.settings_error.c_str());
  } else if (settings.public_keys.empty()) {
    puts("archives are not verified (no trusted keys)");
  }
  PreviousRecord record;
  if (!ReadPreviousRecord(install_dir.c_str(), &record)) {
    puts("previous: none (nothing to roll back to)");
    return 1;
  }
  printf("previous: %s\n",
         record.previous_version.empty() ? "unknown" : record.previous_version.c_str());
  printf("confirmed: %s\n", IsInstalledVersionConfirmed(install_dir.c_str()) ? "yes" : "no");
  return 0;
}

// Whether `dir` is an installation this updater looks after: it holds the
// updater's settings or state, or is half way through a swap (only the
// swap's other name holds them).
bool IsInstallation(const std::string& dir) {
  for (const std::string& candidate : {dir, dir + ".bak"}) {
    for (std::string_view name :
         {std::string_view("updater.ini"), install_layout::kJournalName,
          install_layout::kPreviousStoreName, install_layout::kReplaceMarkerName}) {
      struct stat status;
      if (lstat(install_layout::InDir(candidate, name).c_str(), &status) == 0) return true;
    }
  }
  return false;
}

// Refuses, on the standard error, a directory that is no installation:
// --status, --confirm and --rollback would otherwise report on (or create
// state in) any directory they are given.
bool CheckInstallation(const char* option, const char* dir) {
  std::string install_dir;
  if (AbsoluteInstallDir(dir, &install_dir) && IsInstallation(install_dir)) return true;
  fprintf(stderr, "updater: %s: not an installation (no updater.ini, %s or %s): %s\n", option,
          std::string(install_layout::kJournalName).c_str(),
          std::string(install_layout::kPreviousStoreName).c_str(), dir);
  return false;
}

// "updater --rollback DIR": a directory that is no installation has no
// previous version to go back to (also an installation a finished rollback
// left without the updater's files); one that is missing is refused.
int RollbackCommand(const char* dir) {
  std::string install_dir;
  struct stat status;
  if (AbsoluteInstallDir(dir, &install_dir) && stat(install_dir.c_str(), &status) == 0 &&
      S_ISDIR(status.st_mode) && !IsInstallation(install_dir)) {
    fprintf(stderr, "updater: nothing to roll back to: no previous version is kept in %s\n",
            install_dir.c_str());
    return ERR_NO_PREVIOUS_VERSION;
  }
  return CheckInstallation("--rollback", dir) ? RollbackOnly(dir) : ERR_NO_INSTALL_DIR;
}

// The installation commands and --version/--help: the exit status, or -1
// when argv[1] is none of them and the command line is an update's.
int RunOption(int argc, char** argv) {
  const char* option = argv[1];
  if (argc == 2 && !strcmp(option, "--version")) {
    printf("updater %s\n", ZAV_VERSION);
    return 0;
  }
  if (argc == 2 && !strcmp(option, "--help")) {
    printf("%s%s", kUsage, kFullUsage);
    return 0;
  }
  // Named before a recovery may put an old updater back over this one.
  static_cast<void>(SettingsPathOfThisProgram());
  if (argc == 3 && !strcmp(option, "--recover")) return RecoverOnly(argv[2]);
  if (argc == 3 && !strcmp(option, "--confirm")) {
    return CheckInstallation(option, argv[2]) ? ConfirmOnly(argv[2]) : 1;
  }
  if (argc == 3 && !strcmp(option, "--rollback")) return RollbackCommand(argv[2]);
  if (argc == 3 && !strcmp(option, "--status")) {
    return CheckInstallation(option, argv[2]) ? StatusOnly(argv[2]) : 1;
  }
  if (strncmp(option, "--", 2) == 0) {
    // An unknown option, or a known one with the wrong arguments: never an
    // update directory, which would be created under that name.
    fprintf(stderr, "updater: unknown option or wrong arguments: %s\n%s%s", option, kUsage,
            kFullUsage);
    return 2;
  }
  return -1;
}

// Applies the update `invocation` names, from the lock to the relaunch.
int RunUpdate(const Invocation& invocation, ShowWindowFn show_window) {
  if (invocation.os_update) putenv(os_update_entry);
  const bool have_install_dir = !invocation.install_dir.empty();
  const char* install_dir = invocation.install_dir.c_str();
  InstallationLock lock;
  if (have_install_dir && !lock.Lock(install_dir, kLockWaitMilliseconds)) {
    ReportBusy(invocation);
    return ERR_UPDATER_BUSY;
  }
  // An interrupted swap first: until it is recovered the installation (and
  // with it the update directory inside it, and the replace's log) may be
  // missing.
  Recovery swap =
      have_install_dir ? RecoverInterruptedReplace(install_dir) : Recovery::kNothingFound;
  if (!OpenLog(invocation)) return 1;
  LogRecovery(swap);
  if (swap == Recovery::kCompleted && invocation.replace()) {
    LOG("succeeded");
    WriteStatus(invocation.update_dir, "succeeded\n");
    flush_file_system(invocation.update_dir.c_str());
    FinishReplace(invocation.install_dir);
    GetUpdateLog().CloseFile();
    return 0;
  }
  if (swap == Recovery::kCompleted) FinishReplace(invocation.install_dir);
  if (swap == Recovery::kFailed) {
    ReportSwapNotRecovered(invocation.install_dir);
    WriteFailedStatus(invocation.update_dir, ERR_RECOVERY);
    GetUpdateLog().CloseFile();
    return 1;
  }
  if (!WriteStatus(invocation.update_dir, "applying")) {
    LOG("failed setting status to 'applying'");
    return 1;
  }
  if (invocation.background()) LOG("Performing a background update");
  if (invocation.replace()) LOG("Performing a replace request");

  if (invocation.wait_pid > 0) WaitForProcess(invocation.wait_pid);
  bool succeeded = false;
  bool go_on = !have_install_dir || RecoverJournal(invocation, &succeeded);
  if (invocation.background() && go_on) ensure_remove_recursive(invocation.apply_to_dir.c_str());
  if (!invocation.replace() && !EnterApplyToDir(invocation.apply_to_dir)) return 1;

  LOG("SOURCE DIRECTORY %s", invocation.update_dir.c_str());
  LOG("DESTINATION DIRECTORY %s", invocation.apply_to_dir.c_str());
  // The installation's own settings, as they were before the update: the
  // version known to work decides how the new one is checked.
  UpdateSettings settings = ReadUpdateSettings(SettingsPathOfThisProgram());
  if (go_on) succeeded = RunWorker(invocation, show_window);

  std::vector<char*> callback_args = CallbackArgs(invocation);
  if (callback_args[0]) EnterCallbackEnvironment(invocation);
  if (HealthCheckKeepsUpdate(settings, invocation, &lock, callback_args, &succeeded)) {
    GetUpdateLog().CloseFile();
    return 0;
  }
  if (callback_args[0]) Relaunch(callback_args);
  GetUpdateLog().CloseFile();
  return succeeded ? 0 : 1;
}

}  // namespace

int UpdaterMain(int argc, char** argv, ShowWindowFn show_window) {
  // Whoever started us chose the umask; installed files and our own must
  // never come out group- or world-writable because of it. A stricter one
  // stays.
  mode_t caller_umask = umask(0);
  umask(caller_umask | 022);
  if (argc >= 2) {
    int status = RunOption(argc, argv);
    if (status >= 0) return status;
  }
  if (argc <= 2) {
    fputs(kUsage, stderr);
    return 1;
  }
  Invocation invocation;
  ArgumentError error = ParseInvocation(argc, argv, &invocation);
  if (error != ArgumentError::kNone) {
    ReportArgumentError(error, invocation);
    return 1;
  }
  return RunUpdate(invocation, show_window);
}
