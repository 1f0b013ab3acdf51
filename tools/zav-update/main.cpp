// SPDX-License-Identifier: MIT
// zav-update: the update client's command line, for applications that
// would rather run a program than link the library.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zav/client.h"

namespace {

// Written to stdout for --help, and to stderr after the message of every usage error.
constexpr const char* kUsage =
    "usage: zav-update COMMAND INSTALL_DIR [options]\n"
    "\n"
    "commands:\n"
    "  check INSTALL_DIR       fetch and verify the feed named by FeedURL in\n"
    "                          INSTALL_DIR/updater.ini; print one JSON object\n"
    "  download INSTALL_DIR    download the archive check chose into\n"
    "                          UPDATE_DIR/update.kab, resuming, verified\n"
    "  apply INSTALL_DIR [-- PROGRAM ARGS...]\n"
    "                          start the updater for UPDATE_DIR, detached; it\n"
    "                          relaunches PROGRAM when given\n"
    "\n"
    "options:\n"
    "  --update-dir DIR   the update directory (default INSTALL_DIR/updates/0)\n"
    "  --json             download: progress as JSON lines on stdout\n"
    "  --allow-metered    download: also on a metered network\n"
    "  --wait-pid PID     apply: the updater waits for PID to end (default:\n"
    "                     the process that started zav-update)\n"
    "  --updater PATH     apply: the updater (default INSTALL_DIR/updater)\n"
    "  --help             show this text\n"
    "  --version          show the version\n"
    "\n"
    "exit status: 0 done, 1 failure, 2 wrong usage, 3 feed refused,\n"
    "4 network failure, 5 metered network\n";

// Returns ZAV_USAGE so that main can end with `return Usage(...)` in one step.
int Usage(const std::string& message) {
  fprintf(stderr, "zav-update: %s\n%s", message.c_str(), kUsage);
  return ZAV_USAGE;
}

// Reaches ShowProgress through the download call's void* user pointer, and lives on main's stack
// for the whole download.
struct Progress {
  bool json = false;
  bool terminal = false;
  // -1 differs from every percent a call can compute, so the first call always shows something.
  int last_percent = -1;
};

void ShowProgress(uint64_t received, uint64_t total, void* user) {
  auto* p = static_cast<Progress*>(user);
  // A zero total counts as finished (100). Example: 52,428,800 of 104,857,600 bytes gives 50.
  const int percent = total ? static_cast<int>(received * 100 / total) : 100;
  // One line or one redraw per percent: enough for a bar, few lines to read.
  if (percent == p->last_percent && received < total) return;
  p->last_percent = percent;
  if (p->json) {
    printf("{\"received\": %" PRIu64 ", \"total\": %" PRIu64 "}\n", received, total);
    fflush(stdout);
    return;
  }
  // Without JSON and without a terminal on stderr, progress is not shown at all.
  if (!p->terminal) return;
  char bar[41];
  // 50 percent fills 50 * 40 / 100 = 20 of the 40 cells with '#' and leaves the rest '.'.
  const int filled = percent * 40 / 100;
  for (int i = 0; i < 40; ++i) bar[i] = i < filled ? '#' : '.';
  bar[40] = '\0';
  // The leading '\r' redraws the bar over the same line; sizes are in decimal megabytes (1e6
  // bytes).
  fprintf(stderr, "\r[%s] %3d%% %.1f/%.1f MB", bar, percent, received / 1e6, total / 1e6);
  // Ends the bar's line once the download is complete, so later messages start on a line of their
  // own.
  if (received >= total) fputc('\n', stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words;
  std::string update_dir, updater;
  bool json = false, allow_metered = false;
  // By default the updater waits for the process that started zav-update.
  long wait_pid = static_cast<long>(getppid());
  std::vector<const char*> program;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the option's value and advances i past it; false when the option
    // is the last argument.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--help" || arg == "-h") {
      fputs(kUsage, stdout);
      return ZAV_OK;
    } else if (arg == "--version") {
      printf("zav-update %s\n", ZAV_VERSION);
      return ZAV_OK;
    } else if (arg == "--update-dir") {
      if (!value(&update_dir)) return Usage("--update-dir needs a directory");
    } else if (arg == "--updater") {
      if (!value(&updater)) return Usage("--updater needs a path");
    } else if (arg == "--wait-pid") {
      // Only plain digits are accepted, with no sign or spaces, and at most 9 of them, so
      // std::stol cannot overflow a long.
      if (!value(&text) || text.empty() || text.size() > 9 ||
          text.find_first_not_of("0123456789") != std::string::npos) {
        return Usage("--wait-pid needs a process id");
      }
      wait_pid = std::stol(text);
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--allow-metered") {
      allow_metered = true;
    } else if (arg == "--") {
      // Everything after "--" belongs to PROGRAM, including words that look like options, and the
      // loop ends here.
      for (++i; i < argc; ++i) program.push_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage("unknown option " + arg);
    } else {
      words.push_back(arg);
    }
  }
  // Exactly two words are expected: the command and INSTALL_DIR.
  if (words.size() != 2)
    return Usage(words.empty() ? "no command given" : "wrong number of arguments");
  const std::string& command = words[0];
  if (command != "check" && command != "download" && command != "apply")
    return Usage("unknown command " + command);
  if (!program.empty() && command != "apply") return Usage("a PROGRAM is only for apply");

  zav_client* client = zav_client_new(words[1].c_str());
  // A failure to create the client exits with ZAV_FAILED and prints nothing.
  if (!client) return ZAV_FAILED;
  if (!update_dir.empty()) zav_client_set_update_dir(client, update_dir.c_str());
  if (!updater.empty()) zav_client_set_updater(client, updater.c_str());
  zav_client_set_allow_metered(client, allow_metered ? 1 : 0);

  int result;
  if (command == "check") {
    zav_update_info info;
    result = zav_client_check(client, &info);
    // The JSON object is printed only when the check succeeds; failures are reported through the
    // error text below.
    if (result == ZAV_OK) printf("%s\n", zav_client_check_json(client));
  } else if (command == "download") {
    Progress progress;
    progress.json = json;
    // The bar is drawn only when stderr is a terminal; JSON lines go to stdout either way.
    progress.terminal = isatty(STDERR_FILENO) != 0;
    result = zav_client_download(client, ShowProgress, &progress);
  } else {
    // The null terminator makes program an argv-style array; a size above 1 means a PROGRAM was
    // given, otherwise null is passed and nothing is relaunched.
    program.push_back(nullptr);
    result = zav_client_apply(client, wait_pid, program.size() > 1 ? program.data() : nullptr);
  }
  // A warning is printed whenever the client holds one, even after success; the error text is
  // printed only on failure.
  if (*zav_client_warning(client)) fprintf(stderr, "zav-update: %s\n", zav_client_warning(client));
  if (result != ZAV_OK) fprintf(stderr, "zav-update: %s\n", zav_client_error(client));
  zav_client_free(client);
  // The client's result code becomes the exit status listed in the usage text.
  return result;
}
