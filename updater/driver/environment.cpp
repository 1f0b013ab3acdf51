// SPDX-License-Identifier: MIT
#include "updater/driver/environment.h"

#include <pwd.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace {

// Whole families: GTK+ and GDK (modules, module paths, rc files, input
// method and pixbuf loader files, theme engines), GLib and GIO (module
// directories, VFS and settings back ends, debugging hooks), Pango (rc
// files that name modules), accessibility bridges loaded as modules.
constexpr std::array<std::string_view, 9> kPrefixes = {
    "GTK",          "GDK_",   "GIO_", "GSETTINGS_", "G_", "PANGO", "GNOME_ACCESSIBILITY",
    "NO_AT_BRIDGE", "AT_SPI_"};

// Single variables: the C library's converters, locale and message
// catalogue paths; the dynamic loader's (already read at start, but
// inherited by the processes this one starts); where the toolkit finds
// per-user configuration and data, and the X input method.
constexpr std::array<std::string_view, 17> kNames = {
    "GCONV_PATH",      "LOCPATH",         "NLSPATH",         "LD_PRELOAD",    "LD_LIBRARY_PATH",
    "LD_AUDIT",        "LD_DEBUG",        "LD_DEBUG_OUTPUT", "LD_PROFILE",    "MALLOC_TRACE",
    "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME",   "XDG_DATA_DIRS", "XMODIFIERS",
    "XCURSOR_PATH",    "XLOCALEDIR"};

}  // namespace

bool IsPrivilegedRun() {
  return getuid() != geteuid() || getgid() != getegid() || getauxval(AT_SECURE) != 0 ||
         geteuid() == 0;
}

bool IsUntrustedVariable(const std::string& name) {
  for (std::string_view prefix : kPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  for (std::string_view exact : kNames) {
    if (name == exact) return true;
  }
  return false;
}

std::vector<std::string> ClearUntrustedEnvironment() {
  std::vector<std::string> names;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    std::string name(text.substr(0, text.find('=')));
    if (IsUntrustedVariable(name)) names.push_back(name);
  }
  for (const std::string& name : names) unsetenv(name.c_str());
  // The caller's HOME would bring its ~/.gtkrc-2.0, which may name theme
  // engines and module paths.
  if (const passwd* user = getpwuid(geteuid()); user && user->pw_dir) {
    setenv("HOME", user->pw_dir, 1);
  } else {
    setenv("HOME", "/", 1);
  }
  return names;
}
