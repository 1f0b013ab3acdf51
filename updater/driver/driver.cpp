// SPDX-License-Identifier: MIT
#include "updater/driver/driver.h"

#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors.h"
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

// Environment entries handed to putenv: they must stay valid until execv.
char os_update_entry[] = "ZAV_OS_UPDATE=";
char no_restart_entry[] = "NO_EM_RESTART=";
char launched_child_entry[] = "ZAV_LAUNCHED_CHILD=1";

// The update directory made absolute, when it was given relative.
char absolute_update_dir[kPathBufferSize];

// Positions on the command line, counted with the program name at 0.
enum ArgPosition {
  kUpdateDirArg = 1,
  kApplyToDirArg = 2,
  kWaitPidArg = 3,
  kCallbackDirArg = 4,
  kCallbackPathArg = 5,
};

bool IsRelative(const char* path) { return path[0] != '\0' && path[0] != '/'; }

// Formats `cwd`/`path` into `buffer`; false when the working directory is
// unknown.
bool MakeAbsolute(const char* path, char* buffer) {
  char cwd[kPathBufferSize];
  if (!getcwd(cwd, sizeof(cwd))) return false;
  snprintf(buffer, kPathBufferSize, "%s/%s", cwd, path);
  return true;
}

// Sets update_dir and apply_to_dir from the command line. A relative
// directory is resolved against the starting working directory right away:
// the process later changes into the apply-to directory, and a relative
// update directory would then name a place inside the installation.
bool SetDirectories(char** argv) {
  update_dir = argv[kUpdateDirArg];
  if (IsRelative(update_dir)) {
    if (!MakeAbsolute(update_dir, absolute_update_dir)) return false;
    update_dir = absolute_update_dir;
  }

  const char* apply_to = argv[kApplyToDirArg];
  if (IsRelative(apply_to)) {
    if (!MakeAbsolute(apply_to, apply_to_dir)) return false;
  } else {
    strncpy(apply_to_dir, apply_to, sizeof(apply_to_dir));
  }
  apply_to_dir[sizeof(apply_to_dir) - 1] = '\0';

  char* last_slash = strrchr(apply_to_dir, '/');
  if (last_slash && last_slash[1] == '\0') *last_slash = '\0';
  return true;
}

// Reads the wait-pid argument (atoi semantics) and selects the mode.
int SelectMode(int argc, char** argv) {
  if (argc < 4) return 0;
  int wait_pid = atoi(argv[kWaitPidArg]);
  if (wait_pid == -1) {
    background_update = true;
  } else if (strstr(argv[kWaitPidArg], "/replace")) {
    replace_request = true;
  }
  return wait_pid;
}

bool OpenLog() {
  if (!replace_request) {
    GetUpdateLog().OpenFile(update_dir, "update.log", nullptr, false);
    return true;
  }
  char install_dir[kPathBufferSize];
  if (!get_install_dir(install_dir)) {
    fputs("Could not get the installation directory\n", stderr);
    return false;
  }
  char log_dir[kPathBufferSize];
  snprintf(log_dir, sizeof(log_dir), "%s/updated/updates", install_dir);
  GetUpdateLog().OpenFile(log_dir, "last-update.log", "update.log", true);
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
bool EnterApplyToDir() {
  if (chdir(apply_to_dir) == 0) return true;
  if (mkdir(apply_to_dir, 0755) != 0) return false;
  return chdir(apply_to_dir) == 0;
}

// Runs DoUpdate on a worker thread (with the progress window on this one in
// a normal update) and joins it.
void RunWorker(ShowWindowFn show_window) {
  pthread_t worker;
  if (pthread_create(&worker, nullptr, DoUpdate, nullptr) != 0) {
    LOG("failed to start the update thread");
    return;
  }
  if (!background_update && !replace_request && show_window) show_window();
  pthread_join(worker, nullptr);
}

// The callback program and its arguments, null-terminated. GTK may have
// shortened the vector, so the tail is copied with its own terminator
// rather than trusting argv[argc].
std::vector<char*> CallbackArgs(int argc, char** argv) {
  if (argc <= kCallbackPathArg) return {nullptr};
  std::vector<char*> callback_args(argv + kCallbackPathArg, argv + argc);
  callback_args.push_back(nullptr);
  return callback_args;
}

// The environment and working directory the application is started in.
void EnterCallbackEnvironment(char** argv) {
  putenv(no_restart_entry);
  putenv(launched_child_entry);
  if (chdir(argv[kCallbackDirArg]) != 0) LOG("Warning: chdir failed");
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
bool HealthCheckKeepsUpdate(const UpdateSettings& settings, const char* install_dir,
                            const char* program_name, std::vector<char*>& callback_args) {
  if (!update_succeeded || background_update || !install_dir) return false;
  if (!HealthCheckApplies(settings.health_check_seconds, settings.keep_previous,
                          callback_args[0] != nullptr, install_dir)) {
    return false;
  }
  return CheckRelaunchedApplication(program_name, install_dir, settings.health_check_seconds,
                                    callback_args.data());
}

// A second updater on a locked installation: it says so in the log (after
// the first one's lines, which it keeps) and on the standard error, and
// changes nothing else: the status is the first one's to write.
void ReportBusy(const char* install_dir) {
  GetUpdateLog().OpenFile(update_dir, "update.log", nullptr, true);
  LOG("another updater is working on this installation: %s; giving up", install_dir);
  GetUpdateLog().CloseFile();
  fprintf(stderr, "updater: another updater is working on this installation: %s; giving up (%d)\n",
          install_dir, ERR_UPDATER_BUSY);
}

void ReportFailure(int rv) {
  LOG("failed: %d", rv);
  char text[32];
  snprintf(text, sizeof(text), "failed: %d\n", rv);
  write_status_file(text);
}

void LogRecovery(Recovery recovery) {
  if (recovery == Recovery::kCompleted) LOG("recovered an interrupted update: completed");
  if (recovery == Recovery::kRolledBack) LOG("recovered an interrupted update: rolled back");
}

// The outcome of an update that recovery completed, made durable before
// the trace that recovery reads is deleted.
void ReportRecoveredSuccess(Recovery recovery) {
  if (recovery != Recovery::kCompleted || background_update || !update_dir) return;
  LOG("succeeded");
  write_status_file("succeeded\n");
  flush_file_system(update_dir);
  update_succeeded = true;
}

// Finishes what an interrupted normal update left in the installation,
// before anything else touches it. False when the run must stop: recovery
// failed, or it completed the update that this run was started to apply
// (applying the archive again to the new files would fail on every patch).
bool RecoverJournal(const char* install_dir) {
  Recovery recovery = RecoverInterruptedUpdate(install_dir, ReportRecoveredSuccess);
  if (recovery == Recovery::kFailed) {
    ReportFailure(ERR_RECOVERY);
    return false;
  }
  return !update_succeeded;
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

// "updater --recover INSTALL_DIR": only finishes an interrupted update or
// swap of the installation, under its lock, and says what it did on the
// standard output. Exit status 0 unless recovery failed or the lock was
// held by another updater for the whole wait.
int RecoverOnly(const char* install_dir) {
  snprintf(apply_to_dir, sizeof(apply_to_dir), "%s", install_dir);
  if (!LockInstallation(install_dir, kLockWaitMilliseconds)) {
    printf("another updater is working on this installation: %s\n", install_dir);
    return 1;
  }
  Recovery swap = RecoverInterruptedReplace(install_dir);
  if (swap == Recovery::kCompleted) FinishReplace();
  if (swap != Recovery::kNothingFound) puts(Describe(swap));
  Recovery update = swap == Recovery::kFailed ? Recovery::kFailed
                                              : RecoverInterruptedUpdate(install_dir, nullptr);
  if (update != Recovery::kNothingFound || swap == Recovery::kNothingFound) {
    puts(Describe(update));
  }
  return update == Recovery::kFailed ? 1 : 0;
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
// trailing slash, into apply_to_dir.
bool SetInstallDir(const char* dir) {
  if (IsRelative(dir)) {
    if (!MakeAbsolute(dir, apply_to_dir)) return false;
  } else {
    snprintf(apply_to_dir, sizeof(apply_to_dir), "%s", dir);
  }
  size_t length = strlen(apply_to_dir);
  while (length > 1 && apply_to_dir[length - 1] == '/') apply_to_dir[--length] = '\0';
  return true;
}

// The rollback's private update directory, named through this process's
// descriptor of it: nobody can swap it for another while it is used.
char rollback_update_dir[64];

// Makes and applies the update that restores the previous version, then
// drops the store. Runs under the installation's lock, after recovery.
int RestorePreviousVersion(const char* install_dir) {
  UniqueFd work;
  PreviousRecord record;
  std::vector<DirectoryMode> dir_modes;
  std::string why;
  int rv = PrepareRollback(install_dir, &work, &record, &dir_modes, &why);
  if (rv == ERR_NO_PREVIOUS_VERSION) {
    fprintf(stderr, "updater: nothing to roll back to: no previous version is kept in %s\n",
            install_dir);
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
  snprintf(rollback_update_dir, sizeof(rollback_update_dir), "/proc/self/fd/%d", work.get());
  update_dir = rollback_update_dir;
  if (chdir(install_dir) != 0) {
    fprintf(stderr, "updater: rollback failed: %d: cannot enter %s\n", ERR_NO_INSTALL_DIR,
            install_dir);
    return ERR_NO_INSTALL_DIR;
  }
  GetUpdateLog().OpenFile(update_dir, "update.log", nullptr, false);
  LOG("rolling back to the previous version %s", record.previous_version.c_str());
  rv = ApplyRollbackUpdate(dir_modes);
  GetUpdateLog().CloseFile();
  if (rv != OK) {
    fprintf(stderr, "updater: rollback failed: %d (log: %s/%s/work/update.log)\n", rv, install_dir,
            kPreviousDirName);
    return rv;
  }
  DropPreviousVersion(install_dir);
  printf("rolled back to %s\n", record.previous_version.empty() ? "the previous version"
                                                                : record.previous_version.c_str());
  return 0;
}

// "updater --rollback INSTALL_DIR": goes back to the previous version, as
// an update of its own under the installation's lock and journal. 0 after
// a complete rollback, otherwise a line on the standard error and the
// result code as exit status (1 when the directory cannot be named).
int RollbackOnly(const char* dir) {
  if (!SetInstallDir(dir)) {
    fputs("Could not get the working directory\n", stderr);
    return 1;
  }
  char install_dir[kPathBufferSize];
  snprintf(install_dir, sizeof(install_dir), "%s", apply_to_dir);
  if (!LockInstallation(install_dir, kLockWaitMilliseconds)) {
    fprintf(stderr, "updater: another updater is working on this installation: %s\n", install_dir);
    return ERR_UPDATER_BUSY;
  }
  Recovery swap = RecoverInterruptedReplace(install_dir);
  if (swap == Recovery::kCompleted) FinishReplace();
  if (swap == Recovery::kFailed ||
      RecoverInterruptedUpdate(install_dir, nullptr) == Recovery::kFailed) {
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
  if (!SetInstallDir(dir)) return 1;
  UpdateSettings settings = ReadUpdateSettings(SettingsPathOfThisProgram());
  const std::string& installed = settings.version;
  printf("installed: %s\n", installed.empty() ? "unknown" : installed.c_str());
  if (!settings.settings_error.empty()) {
    printf("updates are refused: %s\n", settings.settings_error.c_str());
  } else if (settings.public_keys.empty()) {
    puts("archives are not verified (no trusted keys)");
  }
  PreviousRecord record;
  if (!ReadPreviousRecord(apply_to_dir, &record)) {
    puts("previous: none (nothing to roll back to)");
    return 1;
  }
  printf("previous: %s\n",
         record.previous_version.empty() ? "unknown" : record.previous_version.c_str());
  printf("confirmed: %s\n", IsInstalledVersionConfirmed(apply_to_dir) ? "yes" : "no");
  return 0;
}

}  // namespace

bool get_install_dir(char* buffer) {
  snprintf(buffer, kPathBufferSize, "%s", apply_to_dir);
  if (!background_update && !replace_request) return true;

  char* slash = strrchr(buffer, '/');
  if (!slash) return false;
  if (slash[1] == '\0') {
    *slash = '\0';
    slash = strrchr(buffer, '/');
    if (!slash) return false;
  }
  *slash = '\0';
  return true;
}

int UpdaterMain(int argc, char** argv, ShowWindowFn show_window) {
  // Whoever started us chose the umask; installed files and our own must
  // never come out group- or world-writable because of it. A stricter one
  // stays.
  mode_t caller_umask = umask(0);
  umask(caller_umask | 022);
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("updater %s\n", ZAV_VERSION);
    return 0;
  }
  // Named before a recovery may put an old updater back over this one.
  static_cast<void>(SettingsPathOfThisProgram());
  if (argc == 3 && !strcmp(argv[1], "--recover")) return RecoverOnly(argv[2]);
  if (argc == 3 && !strcmp(argv[1], "--confirm")) return ConfirmOnly(argv[2]);
  if (argc == 3 && !strcmp(argv[1], "--rollback")) return RollbackOnly(argv[2]);
  if (argc == 3 && !strcmp(argv[1], "--status")) return StatusOnly(argv[2]);
  if (argc <= 2) {
    fputs(kUsage, stderr);
    return 1;
  }
  if (!SetDirectories(argv)) {
    fputs("Could not get the working directory\n", stderr);
    return 1;
  }
  int wait_pid = SelectMode(argc, argv);
  if (getenv("ZAV_OS_UPDATE")) {
    os_update = true;
    putenv(os_update_entry);
  }

  char install_dir[kPathBufferSize];
  bool have_install_dir = get_install_dir(install_dir);
  if (have_install_dir && !LockInstallation(install_dir, kLockWaitMilliseconds)) {
    ReportBusy(install_dir);
    return ERR_UPDATER_BUSY;
  }
  // An interrupted swap first: until it is recovered the installation (and
  // with it the update directory inside it, and the replace's log) may be
  // missing.
  Recovery swap =
      have_install_dir ? RecoverInterruptedReplace(install_dir) : Recovery::kNothingFound;
  if (!OpenLog()) return 1;
  LogRecovery(swap);
  if (swap == Recovery::kCompleted && replace_request) {
    LOG("succeeded");
    write_status_file("succeeded\n");
    flush_file_system(update_dir);
    FinishReplace();
    GetUpdateLog().CloseFile();
    return 0;
  }
  if (swap == Recovery::kCompleted) FinishReplace();
  if (swap == Recovery::kFailed) {
    ReportFailure(ERR_RECOVERY);
    GetUpdateLog().CloseFile();
    return 1;
  }
  if (!write_status_file("applying")) {
    LOG("failed setting status to 'applying'");
    return 1;
  }
  if (background_update) LOG("Performing a background update");
  if (replace_request) LOG("Performing a replace request");

  if (wait_pid > 0) WaitForProcess(wait_pid);
  bool go_on = !have_install_dir || RecoverJournal(install_dir);
  if (background_update && go_on) ensure_remove_recursive(apply_to_dir);
  if (!replace_request && !EnterApplyToDir()) return 1;

  LOG("SOURCE DIRECTORY %s", update_dir);
  LOG("DESTINATION DIRECTORY %s", apply_to_dir);
  // The installation's own settings, as they were before the update: the
  // version known to work decides how the new one is checked.
  UpdateSettings settings = ReadUpdateSettings(SettingsPathOfThisProgram());
  if (go_on) RunWorker(show_window);

  std::vector<char*> callback_args = CallbackArgs(argc, argv);
  if (callback_args[0]) EnterCallbackEnvironment(argv);
  if (HealthCheckKeepsUpdate(settings, have_install_dir ? install_dir : nullptr, argv[0],
                             callback_args)) {
    GetUpdateLog().CloseFile();
    return 0;
  }
  if (callback_args[0]) Relaunch(callback_args);
  GetUpdateLog().CloseFile();
  return update_succeeded ? 0 : 1;
}
