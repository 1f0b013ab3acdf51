// SPDX-License-Identifier: MIT
// The health check after a relaunch, end to end: an installation that
// ships its updater (with HealthCheckSeconds in the settings beside it) and
// a shell-script application, updated to a version that fails, confirms,
// hangs or ends cleanly. The test process is the subreaper of everything
// the updater leaves behind, so it sees which processes were left running
// and that none was left unreaped.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "gtest/gtest.h"
#include "tests/e2e/update_fixture.h"
#include "tests/support/test_support.h"

namespace {

using e2e::ReadLines;
using e2e::Snapshot;
using e2e::UpdaterOptions;
using e2e::UpdaterResult;
using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using Tree = std::map<std::string, std::string>;

bool LogHas(const std::vector<std::string>& log, const std::string& line) {
  return std::find(log.begin(), log.end(), line) != log.end();
}

// The log lines that start with `prefix`.
std::vector<std::string> LinesStartingWith(const std::vector<std::string>& log,
                                           const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : log) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

// True when no child of ours is left, running or ended: whatever the
// updater started was reaped.
bool NoChildLeft() {
  siginfo_t info = {};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

class HealthCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    MakeDirs(update_);
    Install();
  }

  void TearDown() override {
    StopApp();
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // Version 1, afresh: the updater with its settings, and an application
  // that notes that it ran, and how.
  void Install(const std::string& settings_more = "") {
    testing_support::RemoveTree(app_);
    MakeDirs(app_);
    std::filesystem::copy_file(UPDATER_PATH, updater_);
    Settings(app_, "1", 1, settings_more);
    WriteFile(app_ + "/bin/app", "#!/bin/sh\necho \"v1 $*\" >> " + marker_ + "\n", 0755);
    WriteFile(app_ + "/data.txt", "data 1");
    unlink(marker_.c_str());
    unlink(pid_file_.c_str());
  }

  // Kills the application the updater left running (a child of ours, as the
  // subreaper) and reaps whatever is left.
  void StopApp() {
    if (Exists(pid_file_) && waitpid(AppPid(), nullptr, WNOHANG) == 0) kill(AppPid(), SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    unlink(pid_file_.c_str());
  }

  static std::string SettingsText(const std::string& version, int seconds,
                                  const std::string& more = "") {
    return "[Update]\nVersion=" + version + "\nHealthCheckSeconds=" + std::to_string(seconds) +
           "\n" + more;
  }
  void Settings(const std::string& tree, const std::string& version, int seconds,
                const std::string& more = "") {
    WriteFile(tree + "/updater.ini", SettingsText(version, seconds, more));
  }

  // Version 2: bin/app is `body` after a line that notes the start (and
  // records the process id for the test to find), mode `mode`; new.txt is
  // new, data.txt changes, and its settings say version 2.
  void WriteVersion2(const std::string& body, uint32_t mode = 0755,
                     const std::string& settings_more = "") {
    std::string program = "#!/bin/sh\necho $$ > " + pid_file_ + "\necho \"v2 started\" >> " +
                          marker_ + "\n" + body + "\n";
    e2e::WriteUpdateArchive(
        update_ + "/update.kab",
        {{"updatev2.manifest",
          "add \"bin/app\"\nadd \"updater.ini\"\nadd \"data.txt\"\nadd \"new.txt\"\n"},
         {"bin/app", program, mode},
         {"updater.ini", SettingsText("2", 1, settings_more)},
         {"data.txt", "data 2"},
         {"new.txt", "new in 2"}});
  }

  // The update as the application starts it: no process to wait for, the
  // application to relaunch with one argument.
  UpdaterResult Update(bool with_program = true) {
    std::vector<std::string> args = {update_, app_, "0"};
    if (with_program) args.insert(args.end(), {root_.path(), app_ + "/bin/app", "--relaunched"});
    return e2e::RunUpdater(args, UpdaterOptions().Program(updater_));
  }

  std::string Confirm() const { return updater_ + " --confirm " + app_ + " >/dev/null"; }
  pid_t AppPid() const { return static_cast<pid_t>(std::stol(ReadFile(pid_file_))); }
  std::vector<std::string> Marker() const { return ReadLines(marker_); }
  std::string Status() const { return ReadFile(update_ + "/update.status"); }
  std::vector<std::string> Log() const { return ReadLines(update_ + "/update.log"); }
  std::string StartLine(int seconds = 1) const {
    return "health check: starting " + app_ + "/bin/app, waiting up to " + std::to_string(seconds) +
           " s for its confirmation";
  }
  TempDir root_;
  std::string update_ = root_ / "update";
  std::string app_ = root_ / "app";
  std::string updater_ = app_ + "/updater";
  std::string marker_ = root_ / "marker";
  std::string pid_file_ = root_ / "app.pid";
};

// A new version that fails before it confirms is rolled back, the status and
// the log say why, and the old version is started in its place, without
// another check.
TEST_F(HealthCheckTest, FailureBeforeConfirmingRollsBackAndStartsThePreviousVersion) {
  struct Case {
    const char* name;
    const char* body;
    uint32_t mode;
    const char* why;
    bool started;  // whether version 2 ran at all
  };
  const Case cases[] = {
      {"exits 1", "exit 1", 0755, "exited with status 1", true},
      {"killed by a signal", "kill -KILL $$", 0755, "was killed by signal 9 (Killed)", true},
      {"cannot be executed", "exit 0", 0644, "could not be started: Permission denied", false},
  };
  const Tree version1 = Snapshot(app_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install();
    WriteVersion2(c.body, c.mode);

    UpdaterResult result = Update();

    EXPECT_EQ(result.status, 0) << "the exit status of version 1\n" << result.error_output;
    EXPECT_EQ(Status(), "failed: 45\n");
    EXPECT_EQ(Snapshot(app_), version1);
    std::vector<std::string> ran = {"v1 --relaunched"};
    if (c.started) ran.insert(ran.begin(), "v2 started");
    EXPECT_EQ(Marker(), ran);
    auto log = Log();
    EXPECT_EQ(LinesStartingWith(log, "health check: "),
              (std::vector<std::string>{StartLine(),
                                        std::string("health check: the new version ") + c.why +
                                            " before confirming; rolling back",
                                        "health check: the previous version is restored",
                                        "health check: starting the previous version"}));
    EXPECT_EQ(log.back(), "health check: starting the previous version");
    EXPECT_TRUE(LogHas(log, "failed: 45"));
    EXPECT_TRUE(NoChildLeft());
  }
}

// The update stays when the new version confirms itself (and ends or keeps
// running), when it is still running without a word at the end of the
// check, and when it ends cleanly (a launcher may do just that).
TEST_F(HealthCheckTest, ConfirmationCleanEndOrHangKeepTheUpdate) {
  struct Case {
    const char* name;
    std::string body;
    std::string outcome;
    enum { kRunning, kEnded, kEither } app_after;
    bool confirmed;
  };
  const Case cases[] = {
      {"confirms and runs on", Confirm() + " || exit 3\nexec sleep 60",
       "health check: the new version confirmed itself; the update is final", Case::kRunning, true},
      // A confirmation followed by a failure still counts.
      {"confirms, then fails", Confirm() + " || exit 3\nexit 1",
       "health check: the new version confirmed itself; the update is final", Case::kEither, true},
      {"hangs", "exec sleep 60", "health check: no confirmation within 1 s; keeping the update",
       Case::kRunning, false},
      {"exits 0 at once", "exit 0",
       "health check: the new version exited with status 0 before confirming; keeping the update",
       Case::kEnded, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install();
    WriteVersion2(c.body);

    UpdaterResult result = Update();

    EXPECT_EQ(result.status, 0) << result.error_output;
    EXPECT_EQ(Status(), "succeeded\n");
    EXPECT_EQ(ReadFile(app_ + "/data.txt"), "data 2");
    EXPECT_EQ(ReadFile(app_ + "/new.txt"), "new in 2");
    EXPECT_EQ(Marker(), (std::vector<std::string>{"v2 started"}));
    auto log = Log();
    EXPECT_EQ(LinesStartingWith(log, "health check: "),
              (std::vector<std::string>{StartLine(), c.outcome}));
    EXPECT_EQ(log.back(), c.outcome);

    if (c.app_after == Case::kRunning) {
      EXPECT_EQ(waitpid(AppPid(), nullptr, WNOHANG), 0) << "the application still runs";
    }
    if (c.app_after == Case::kEnded) {
      EXPECT_TRUE(NoChildLeft());
    }
    StopApp();

    // The previous version stays available either way.
    std::string status_output;
    EXPECT_EQ(testing_support::RunCommand(updater_ + " --status " + app_, &status_output), 0);
    EXPECT_NE(status_output.find(c.confirmed ? "\nconfirmed: yes\n" : "\nconfirmed: no\n"),
              std::string::npos)
        << status_output;
  }
}

// After a replace request the old tree is the previous version: a new
// version that fails is rolled back to it the same way.
TEST_F(HealthCheckTest, FailureAfterAReplaceRequestRestoresTheOldTree) {
  const Tree version1 = Snapshot(app_);
  const std::string staged = app_ + "/updated";
  WriteVersion2("exit 1");
  ASSERT_EQ(e2e::RunUpdater({update_, staged, "-1"}, UpdaterOptions().Program(updater_)).status, 0);
  ASSERT_EQ(Status(), "applied\n");

  UpdaterResult result = e2e::RunUpdater(
      {update_, staged, "0/replace", root_.path(), app_ + "/bin/app", "--relaunched"},
      UpdaterOptions().Program(updater_));

  EXPECT_EQ(result.status, 0) << "the exit status of version 1\n" << result.error_output;
  EXPECT_EQ(Status(), "failed: 45\n");
  EXPECT_EQ(Snapshot(app_), version1);
  EXPECT_EQ(Marker(), (std::vector<std::string>{"v2 started", "v1 --relaunched"}));
  EXPECT_TRUE(NoChildLeft());
}

// Without a previous version to go back to, or without a program to start,
// there is nothing to check: the application is started as without a check.
TEST_F(HealthCheckTest, SkippedWithoutPreviousVersionOrProgram) {
  struct Case {
    const char* name;
    bool keep_previous;
    bool with_program;
    const char* why;
  };
  const Case cases[] = {
      {"KeepPrevious=0", false, true,
       "health check skipped: KeepPrevious=0, no previous version to go back to"},
      {"no program", true, false, "health check skipped: no program to relaunch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string keep = c.keep_previous ? "" : "KeepPrevious=0\n";
    Install(keep);
    WriteVersion2("exit 1", 0755, keep);

    UpdaterResult result = Update(c.with_program);

    // Version 2's own exit status when it replaced the updater.
    EXPECT_EQ(result.status, c.with_program ? 1 : 0) << result.error_output;
    EXPECT_EQ(Status(), "succeeded\n");
    EXPECT_EQ(ReadFile(app_ + "/data.txt"), "data 2");
    auto log = Log();
    EXPECT_EQ(LinesStartingWith(log, "health check"), (std::vector<std::string>{c.why}));
    EXPECT_EQ(Exists(marker_), c.with_program);
  }
}

// When the rollback itself cannot be done (here the new version destroyed
// the store before it failed), the status carries the rollback's failure
// and the new version, still installed, is started once more unchecked.
TEST_F(HealthCheckTest, FailedRollbackIsReportedAndTheApplicationStartsUnchecked) {
  WriteVersion2("rm -rf " + app_ + "/.zav-previous\nexit 1");

  UpdaterResult result = Update();

  EXPECT_EQ(result.status, 1) << "the exit status of version 2\n" << result.error_output;
  EXPECT_EQ(Status(), "failed: 46\n");
  EXPECT_EQ(ReadFile(app_ + "/data.txt"), "data 2");
  EXPECT_EQ(Marker(), (std::vector<std::string>{"v2 started", "v2 started"}));
  auto log = Log();
  EXPECT_TRUE(
      LogHas(log, "health check: the rollback failed (exit status 46); the new version stays"));
  EXPECT_EQ(log.back(), "health check: starting the application again, without a check");
}

// An application may confirm at every start, also when nothing is kept.
TEST_F(HealthCheckTest, ConfirmWithoutPreviousVersionIsNoError) {
  std::string output;
  EXPECT_EQ(testing_support::RunCommand(updater_ + " --confirm " + app_ + " 2>&1", &output), 0);
  EXPECT_EQ(output, "nothing to confirm: no previous version is kept\n");
}

// The owner of data/ leaves, where version 2 puts a file, a link whose
// target would read as more manifest lines (one making bin/app a link to
// the owner's script). Version 2 fails its check: the rollback it starts
// refuses the kept link with a clear line, and nothing of the owner's runs.
TEST_F(HealthCheckTest, TheAutomaticRollbackNeverReadsAKeptNameAsAnAction) {
  chmod(root_.path().c_str(), 0755);  // the user reaches its directories
  WriteFile(app_ + "/data/file", "file 1");
  WriteFile(app_ + "/data/evil", "#!/bin/sh\necho \"evil ran\" >> " + marker_ + "\n", 0755);
  ASSERT_EQ(chown((app_ + "/data").c_str(), testing_support::kNobodyId, testing_support::kNobodyId),
            0);
  ASSERT_EQ(testing_support::RunAsNobody([&] {
              std::string file = app_ + "/data/file";
              return unlink(file.c_str()) ||
                     symlink("x\"\nadd-link \"bin/app\" \"../data/evil\"\nadd-link \"data/zz\" \"y",
                             file.c_str());
            }),
            0);
  std::string program = "#!/bin/sh\necho \"v2 started\" >> " + marker_ + "\nexit 1\n";
  e2e::WriteUpdateArchive(
      update_ + "/update.kab",
      {{"updatev2.manifest", "add \"bin/app\"\nadd \"updater.ini\"\nadd \"data/file\"\n"},
       {"bin/app", program, 0755},
       {"updater.ini", SettingsText("2", 1)},
       {"data/file", "file 2"}});

  UpdaterResult result = Update();

  EXPECT_EQ(Status(), "failed: 5\n") << result.error_output;
  EXPECT_EQ(ReadFile(app_ + "/bin/app"), program);
  EXPECT_EQ(ReadFile(app_ + "/data/file"), "file 2");
  EXPECT_FALSE(Exists(app_ + "/data/zz"));
  EXPECT_EQ(Marker(), (std::vector<std::string>{"v2 started", "v2 started"}));
  EXPECT_EQ(LinesStartingWith(Log(),
                              "rollback: updater: rollback refused: 5: the kept link "
                              "data/file -> x\"\\x0aadd-link \"bin/app\"")
                .size(),
            1u);
}

}  // namespace
