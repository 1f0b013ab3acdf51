// SPDX-License-Identifier: MIT
// The progress window for real: each test starts its own Xvfb and runs
// window_scenario (the window as the updater runs it) against it, then looks
// at the window through the X server and the scenario's reports.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/raii.h"
#include "gtest/gtest.h"
#include "tests/support/test_support.h"

// After gtest: Xlib's macros (None, Bool, ...) clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::TempDir;
using testing_support::WriteFile;

// Generous: the sanitizer build on a busy machine is slow to bring GTK up.
constexpr auto kDeadline = std::chrono::seconds(30);
constexpr const char* kTitle = "Test Update Title";
constexpr const char* kInfo = "Installing the test update, please wait.";

// A private X server on a display number it picks itself.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    number_pipe_.reset(fds[0]);
    UniqueFd write_end(fds[1]);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(write_end.get(), 3);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp",
             nullptr);
      _exit(127);
    }
    write_end.reset();
    // Xvfb writes the display number and a newline, in separate writes, once
    // it accepts connections; it dies if the pipe is gone before the newline.
    std::string number;
    char c;
    while (read(number_pipe_.get(), &c, 1) == 1 && c != '\n') number += c;
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  UniqueFd number_pipe_;
  std::string display_;
};

// What the scenario reports about the window.
struct WindowReport {
  Window xid = 0;
  int visible = 0;
  double fraction = 0;
  int bar_x = 0, bar_y = 0, bar_width = 0, bar_height = 0;
  std::string info;
};

std::optional<WindowReport> ParseReport(const std::string& line) {
  WindowReport r;
  int info_at = 0;
  if (sscanf(line.c_str(), "window xid=%lx visible=%d fraction=%lf bar=%d,%d,%d,%d info=%n", &r.xid,
             &r.visible, &r.fraction, &r.bar_x, &r.bar_y, &r.bar_width, &r.bar_height,
             &info_at) != 7 ||
      info_at == 0) {
    return std::nullopt;
  }
  r.info = line.substr(info_at);
  return r;
}

// window_scenario started under the name "<dir>/updater", so that it finds
// "<dir>/updater.ini" and "<dir>/updater.png"; talks to it by pipes.
class Scenario {
 public:
  Scenario(const std::string& program, const std::vector<std::string>& args,
           const std::string& display) {
    // Close-on-exec, so that scenarios running side by side do not hold
    // each other's input open.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      if (strncmp(*e, "DISPLAY=", 8) != 0) env_strings.push_back(*e);
    }
    if (!display.empty()) env_strings.push_back("DISPLAY=" + display);
    std::vector<char*> envp, argv{const_cast<char*>(program.c_str())};
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_.reset(in[1]);
    output_.reset(out[0]);
  }
  ~Scenario() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void Send(const std::string& command) {
    std::string line = command + "\n";
    ASSERT_EQ(write(input_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The first line from now on that `wanted` accepts, or nullopt when the
  // output ends or the deadline passes first.
  std::optional<std::string> WaitFor(const std::function<bool(const std::string&)>& wanted) {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      size_t newline;
      while ((newline = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        seen_.push_back(line);
        if (wanted(line)) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{output_.get(), POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buffer[4096];
      ssize_t n = read(output_.get(), buffer, sizeof(buffer));
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, n);
    }
  }

  std::optional<WindowReport> WaitForWindow(
      const std::function<bool(const WindowReport&)>& wanted) {
    auto line = WaitFor([&](const std::string& l) {
      auto report = ParseReport(l);
      return report && wanted(*report);
    });
    if (!line) return std::nullopt;
    return ParseReport(*line);
  }

  // ShowProgressUI's result as reported, or nullopt.
  std::optional<int> WaitForShowResult() {
    auto line = WaitFor([](const std::string& l) { return l.rfind("show returned ", 0) == 0; });
    if (!line) return std::nullopt;
    return atoi(line->c_str() + 14);
  }

  // Ends the worker's input and returns the exit status (-1: no normal exit).
  int Finish() {
    input_.reset();
    WaitFor([](const std::string&) { return false; });  // drain to the end
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;  // killed by the destructor
      usleep(10000);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Every line read so far, for failure messages.
  std::string Transcript() const {
    std::string text;
    for (const auto& line : seen_) text += line + "\n";
    return text + pending_;
  }

  bool AnyWindowReported() const {
    for (const auto& line : seen_) {
      if (ParseReport(line)) return true;
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd input_, output_;
  std::string pending_;
  std::vector<std::string> seen_;
};

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using UniqueDisplay = std::unique_ptr<Display, DisplayCloser>;

// A window property as 32-bit items (longs, as Xlib hands them out).
std::vector<long> LongProperty(Display* d, Window w, const char* name) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::vector<long> items;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1 << 20, False, AnyPropertyType,
                         &type, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    auto* longs = reinterpret_cast<long*>(data);
    items.assign(longs, longs + count);
  }
  if (data) XFree(data);
  return items;
}

std::string TextProperty(Display* d, Window w, const char* name) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string text;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4096, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) == Success &&
      data && format == 8) {
    text.assign(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  return text;
}

// What a window manager's close button or close menu item sends.
void SendCloseRequest(Display* d, Window w) {
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &event);
  XSync(d, False);
}

// A screenshot of one window in binary PPM form.
struct Image {
  int width = 0, height = 0;
  std::string rgb;
  unsigned Pixel(int x, int y) const {
    size_t at = (static_cast<size_t>(y) * width + x) * 3;
    return static_cast<unsigned char>(rgb[at]) << 16 |
           static_cast<unsigned char>(rgb[at + 1]) << 8 | static_cast<unsigned char>(rgb[at + 2]);
  }
};

std::optional<Image> ReadPpm(const std::string& path) {
  std::string data = ReadFile(path);
  Image image;
  int max_value = 0, header_end = 0;
  if (sscanf(data.c_str(), "P6 %d %d %d%n", &image.width, &image.height, &max_value, &header_end) !=
          3 ||
      max_value != 255) {
    return std::nullopt;
  }
  image.rgb = data.substr(header_end + 1);
  if (image.rgb.size() < static_cast<size_t>(image.width) * image.height * 3) return std::nullopt;
  return image;
}

// The filled share of the bar, as drawn: along the bar's middle row, the
// run of the fill's colour from the left inside edge over the inside width.
double MeasuredFill(const Image& image, const WindowReport& r) {
  const int inset = 3;  // past the trough's frame and the fill's own edge
  int y = r.bar_y + r.bar_height / 2;
  int left = r.bar_x + inset, right = r.bar_x + r.bar_width - inset;
  unsigned fill = image.Pixel(left, y);
  int x = left;
  while (x < right && image.Pixel(x, y) == fill) ++x;
  return static_cast<double>(x - r.bar_x) / r.bar_width;
}

class ProgressWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    Display* probe = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_TRUE(probe) << "cannot open " << xvfb_.display();
    XCloseDisplay(probe);
    ASSERT_EQ(symlink(WINDOW_SCENARIO_PATH, program_.c_str()), 0);
    WriteFile(program_ + ".ini", CompleteStrings());
    ASSERT_EQ(symlink(SHIPPED_ICON_PATH, (program_ + ".png").c_str()), 0);
  }

  static std::string CompleteStrings() {
    return std::string("[Strings]\nTitle=") + kTitle + "\nInfo=" + kInfo + "\n";
  }

  Scenario Start(const std::vector<std::string>& args = {}) {
    return Scenario(program_, args, xvfb_.display());
  }

  Xvfb xvfb_;
  TempDir dir_;
  std::string program_ = dir_ / "updater";
};

TEST_F(ProgressWindowTest, ShowsFollowsProgressIgnoresCloseAndHidesOnQuit) {
  Scenario scenario = Start({"--progress", "10"});
  // The bar starts empty and takes the value at the timer's first tick.
  auto shown =
      scenario.WaitForWindow([](const WindowReport& r) { return r.visible && r.fraction > 0; });
  ASSERT_TRUE(shown) << scenario.Transcript();
  EXPECT_EQ(shown->info, kInfo);

  UniqueDisplay display(XOpenDisplay(xvfb_.display().c_str()));
  ASSERT_TRUE(display);
  Display* d = display.get();
  Window w = shown->xid;
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(d, w, &attributes));
  EXPECT_EQ(attributes.map_state, IsViewable);
  EXPECT_EQ(TextProperty(d, w, "_NET_WM_NAME"), kTitle);
  EXPECT_EQ(LongProperty(d, w, "_NET_WM_WINDOW_TYPE"),
            std::vector<long>{static_cast<long>(XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", 0))});

  // No close button: the window offers every function but closing.
  constexpr long kHintFunctions = 1, kAllFunctions = 1, kCloseFunction = 32;
  auto motif = LongProperty(d, w, "_MOTIF_WM_HINTS");
  ASSERT_GE(motif.size(), 2u);
  EXPECT_TRUE(motif[0] & kHintFunctions);
  EXPECT_EQ(motif[1], kAllFunctions | kCloseFunction) << "all functions except close";

  XSizeHints hints;
  long supplied;
  ASSERT_TRUE(XGetWMNormalHints(d, w, &hints, &supplied));
  ASSERT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize)) << "not resizable";
  EXPECT_EQ(hints.min_width, hints.max_width);
  EXPECT_EQ(hints.min_height, hints.max_height);

  auto icon = LongProperty(d, w, "_NET_WM_ICON");
  ASSERT_GE(icon.size(), 2u) << "no icon";
  EXPECT_EQ(icon[0], 64);
  EXPECT_EQ(icon[1], 64);

  // Centred on the 800x600 screen.
  int root_x, root_y;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &root_x, &root_y, &child);
  EXPECT_NEAR(root_x + attributes.width / 2, 400, 1);
  EXPECT_NEAR(root_y + attributes.height / 2, 300, 1);
  EXPECT_NEAR(shown->fraction, 0.10, 0.001);

  SendCloseRequest(d, w);
  ASSERT_TRUE(scenario.WaitFor([](const std::string& l) { return l == "delete request"; }))
      << scenario.Transcript();
  // Any report from here on comes after GTK handled the request.
  scenario.Send("progress 50");
  auto half = scenario.WaitForWindow([](const WindowReport& r) { return r.fraction >= 0.5; });
  ASSERT_TRUE(half) << scenario.Transcript();
  EXPECT_EQ(half->visible, 1) << "the close request closed the window";
  EXPECT_NEAR(half->fraction, 0.5, 0.001);
  ASSERT_TRUE(XGetWindowAttributes(d, w, &attributes));
  EXPECT_EQ(attributes.map_state, IsViewable);

  // What the user sees: a half-filled bar. Kept for people to look at.
  std::string artifacts = ARTIFACTS_DIR;
  testing_support::MakeDirs(artifacts);
  char id[32];
  snprintf(id, sizeof(id), "0x%lx", w);
  std::string ppm = dir_ / "window.ppm";
  std::string output;
  std::string import = "DISPLAY=" + xvfb_.display() + " import -depth 8 -window " + id + " ";
  ASSERT_EQ(RunCommand(import + artifacts + "/progress-window.png", &output), 0) << output;
  ASSERT_EQ(RunCommand(import + "ppm:" + ppm, &output), 0) << output;
  auto image = ReadPpm(ppm);
  ASSERT_TRUE(image);
  EXPECT_NEAR(MeasuredFill(*image, *half), 0.5, 0.03);

  scenario.Send("quit");
  auto hidden = scenario.WaitForWindow([](const WindowReport& r) { return !r.visible; });
  ASSERT_TRUE(hidden) << scenario.Transcript();
  EXPECT_EQ(scenario.WaitForShowResult(), 0) << scenario.Transcript();
  EXPECT_EQ(scenario.Finish(), 0) << scenario.Transcript();
}

TEST_F(ProgressWindowTest, MissingIconStillShowsTheWindow) {
  ASSERT_EQ(unlink((program_ + ".png").c_str()), 0);
  Scenario scenario = Start();
  auto shown = scenario.WaitForWindow([](const WindowReport& r) { return r.visible; });
  ASSERT_TRUE(shown) << scenario.Transcript();
  UniqueDisplay display(XOpenDisplay(xvfb_.display().c_str()));
  ASSERT_TRUE(display);
  EXPECT_TRUE(LongProperty(display.get(), shown->xid, "_NET_WM_ICON").empty());
  scenario.Send("quit");
  EXPECT_EQ(scenario.WaitForShowResult(), 0) << scenario.Transcript();
  EXPECT_EQ(scenario.Finish(), 0);
}

struct ShowCase {
  const char* name;
  std::vector<std::string> args;
  const char* strings;  // null: the complete strings file
  bool window;
  int result;
};

const ShowCase kShowCases[] = {
    {"quit within the first half second", {"--quit"}, nullptr, false, 0},
    {"past 70 percent", {"--progress", "71"}, nullptr, false, 0},
    {"just past 70 percent", {"--progress", "70.01"}, nullptr, false, 0},
    {"at 70 percent exactly", {"--progress", "70"}, nullptr, true, 0},
    // The update replaces updater.ini and updater.png while the window
    // waits: what it shows was read before the update started.
    {"strings and icon replaced by the update", {"--replace-files"}, nullptr, true, 0},
    {"strings file without Info", {}, "[Strings]\nTitle=Only a title\n", false, -1},
    {"empty strings file", {}, "", false, -1},
};

// The cases run side by side, each in its own process with its own files.
TEST_F(ProgressWindowTest, WindowShownOnlyWhenWorthIt) {
  std::vector<std::unique_ptr<Scenario>> scenarios;
  for (size_t i = 0; i < std::size(kShowCases); ++i) {
    const ShowCase& c = kShowCases[i];
    std::string program = dir_ / ("case" + std::to_string(i) + "/updater");
    WriteFile(program + ".ini", c.strings ? c.strings : CompleteStrings());
    ASSERT_EQ(symlink(WINDOW_SCENARIO_PATH, program.c_str()), 0);
    scenarios.push_back(std::make_unique<Scenario>(program, c.args, xvfb_.display()));
  }
  for (size_t i = 0; i < std::size(kShowCases); ++i) {
    const ShowCase& c = kShowCases[i];
    Scenario& scenario = *scenarios[i];
    SCOPED_TRACE(c.name);
    if (c.window) {
      ASSERT_TRUE(scenario.WaitForWindow([](const WindowReport& r) { return r.visible; }))
          << scenario.Transcript();
      scenario.Send("quit");
    }
    EXPECT_EQ(scenario.WaitForShowResult(), c.result) << scenario.Transcript();
    EXPECT_EQ(scenario.AnyWindowReported(), c.window) << scenario.Transcript();
    EXPECT_EQ(scenario.Finish(), 0) << scenario.Transcript();
  }
}

TEST_F(ProgressWindowTest, NoDisplayReturnsAtOnceWithoutWaiting) {
  Scenario scenario(program_, {}, "");
  EXPECT_EQ(scenario.WaitForShowResult(), -1) << scenario.Transcript();
  EXPECT_EQ(scenario.Finish(), 0) << scenario.Transcript();

  // strace shows whether the half-second wait ran, with no clock involved.
  // (The leak checker cannot run under ptrace; the run above had it.)
  std::string trace = dir_ / "trace";
  std::string output;
  std::string command =
      "env -u DISPLAY ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -f -qq "
      "-e trace=clock_nanosleep,nanosleep -o " +
      trace + " " + program_ + " </dev/null";
  ASSERT_EQ(RunCommand(command, &output), 0) << output;
  EXPECT_NE(output.find("show returned -1\n"), std::string::npos) << output;
  EXPECT_EQ(ReadFile(trace).find("500000000"), std::string::npos) << ReadFile(trace);
}

}  // namespace
