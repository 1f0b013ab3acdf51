// SPDX-License-Identifier: MIT
// Splitting paths into names, and the check of the names the updater keeps
// for itself that is built on it.
#include "common/path_components.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/install_layout.h"

namespace {

struct SplitCase {
  const char* path;
  std::vector<std::string> components;
};

TEST(PathComponentsTest, LeavesOutEmptyAndDotNamesOnly) {
  const SplitCase cases[] = {
      {"", {}},
      {"/", {}},
      {".", {}},
      {"./", {}},
      {"a", {"a"}},
      {"a/b/c", {"a", "b", "c"}},
      {"/a//./b/", {"a", "b"}},
      {"./a/./", {"a"}},
      // ".." and names that only start with a dot are names, not "."
      {"a/../b", {"a", "..", "b"}},
      {".hidden/..x/...", {".hidden", "..x", "..."}},
      {"a b/\t/c\\d", {"a b", "\t", "c\\d"}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(PathComponents(c.path), c.components) << '"' << c.path << '"';
  }
}

TEST(IsReservedPathTest, TopNamesOnlyFirstSuffixesAnywhere) {
  const struct {
    const char* path;
    bool reserved;
  } cases[] = {
      {".zav-journal", true},
      {"./.zav-journal", true},
      {"//.zav-previous/x", true},
      {"././/updated/bin/app", true},
      {".zav-replacing", true},
      // The top names are the updater's only at the top of the installation.
      {"lib/.zav-journal", false},
      {"lib/updated", false},
      // A backup or a new version being written is the updater's anywhere.
      {"bin/app.zav-backup", true},
      {"bin/app.zav-new/inner", true},
      {"app.zav-backup.txt", false},
      {"bin/app", false},
      {"", false},
      {"./", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install_layout::IsReservedPath(c.path), c.reserved) << '"' << c.path << '"';
  }
}

}  // namespace
