// SPDX-License-Identifier: MIT
// The store of the previous version: what counts as a kept version, the
// confirmation mark, and which paths belong to the store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "tests/support/test_support.h"
#include "updater/previous/previous.h"

namespace {

using testing_support::Exists;
using testing_support::MakeDirs;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr char kRecord[] = "zav-previous 1\nprevious 1.0\nnew 2.0\nadded bin/new\nend\n";

std::string StoreOf(const std::string& install) { return install + "/" + kPreviousDirName; }

// A store as the updater makes it, with `record` (none when empty).
void MakeStore(const std::string& install, const std::string& record) {
  // The explicit chmod gives the store exactly 0700, which the creation mode alone may not give
  // under a umask or when the directory already existed; the cases below that loosen the mode
  // start from this known value.
  MakeDirs(StoreOf(install), 0700);
  chmod(StoreOf(install).c_str(), 0700);
  // An empty `record` leaves only the private directory, which is how the "store without record"
  // and "record that is a link" cases get a store with no regular record file.
  if (!record.empty()) WriteFile(StoreOf(install) + "/record", record, 0600);
}

class StoreTest : public ::testing::Test {
 protected:
  std::string Store() const { return StoreOf(dir_.path()); }
  const char* Install() const { return dir_.path().c_str(); }

  TempDir dir_;
};

TEST_F(StoreTest, AStoreWithItsRecordIsAPreviousVersion) {
  MakeStore(Install(), kRecord);
  EXPECT_TRUE(HasPreviousVersion(Install()));
  PreviousRecord record;
  ASSERT_TRUE(ReadPreviousRecord(Install(), &record));
  EXPECT_EQ(record.previous_version, "1.0");
  EXPECT_EQ(record.new_version, "2.0");
  EXPECT_EQ(record.added, std::vector<std::string>{"bin/new"});
}

// Each case builds something close to a store in a fresh installation, and all three queries must
// treat it as absent: no previous version, confirming fails with ERR_NO_PREVIOUS_VERSION, and
// nothing reads as confirmed.
TEST(PreviousStore, WhatDoesNotCountAsAPreviousVersion) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"nothing", [](const std::string&) {}},
      {"store without record", [](const std::string& install) { MakeStore(install, ""); }},
      {"record cut before its end",
       [](const std::string& install) {
         // The record stops after the version lines without its "end" line, so it must be refused
         // even though each line present is well formed.
         MakeStore(install, "zav-previous 1\nprevious 1.0\nnew 2.0\n");
       }},
      {"record of another format",
       [](const std::string& install) { MakeStore(install, "zav-previous 9\nend\n"); }},
      {"store others may read",
       [](const std::string& install) {
         MakeStore(install, kRecord);
         // The record itself is intact; only the directory mode changes, so group and others can
         // read and enter the store, and that alone disqualifies it.
         chmod(StoreOf(install).c_str(), 0755);
       }},
      {"store of another user",
       [](const std::string& install) {
         MakeStore(install, kRecord);
         // The ASSERT stops the case if the owner cannot be changed, so it cannot pass without the
         // store actually belonging to someone else.
         ASSERT_EQ(chown(StoreOf(install).c_str(), 65534, 65534), 0);
       }},
      {"link to a store elsewhere",
       [](const std::string& install) {
         MakeStore(install + "/elsewhere", kRecord);
         // A valid private store exists under "elsewhere"; only a symbolic link sits at the store
         // name, and the queries must not follow it.
         ASSERT_EQ(symlink(StoreOf(install + "/elsewhere").c_str(), StoreOf(install).c_str()), 0);
       }},
      {"record that is a link",
       [](const std::string& install) {
         MakeStore(install, "");
         WriteFile(install + "/real-record", kRecord, 0600);
         // The store directory is real and private, but its record entry is a link to a complete
         // record outside the store.
         ASSERT_EQ(
             symlink((install + "/real-record").c_str(), (StoreOf(install) + "/record").c_str()),
             0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir install;
    // Every case gets its own installation directory, so files made by one case are never seen by
    // another.
    c.make(install.path());
    const char* dir = install.path().c_str();
    EXPECT_FALSE(HasPreviousVersion(dir));
    EXPECT_EQ(ConfirmInstalledVersion(dir), ERR_NO_PREVIOUS_VERSION);
    EXPECT_FALSE(IsInstalledVersionConfirmed(dir));
  }
}

TEST_F(StoreTest, ConfirmingMarksTheKeptVersionUntilTheStoreGoes) {
  MakeStore(Install(), kRecord);
  // A store with a valid record starts unconfirmed; the mark is only set by
  // ConfirmInstalledVersion.
  EXPECT_FALSE(IsInstalledVersionConfirmed(Install()));
  ASSERT_EQ(ConfirmInstalledVersion(Install()), OK);
  EXPECT_TRUE(IsInstalledVersionConfirmed(Install()));
  EXPECT_EQ(ConfirmInstalledVersion(Install()), OK);  // again: still fine

  // DropPreviousVersion reports success as 0; the confirmation mark goes with the store, so
  // afterwards nothing reads as confirmed.
  ASSERT_EQ(DropPreviousVersion(Install()), 0);
  EXPECT_FALSE(Exists(Store()));
  EXPECT_FALSE(HasPreviousVersion(Install()));
  EXPECT_FALSE(IsInstalledVersionConfirmed(Install()));
}

TEST_F(StoreTest, DroppingALinkAtTheStoreNameRemovesOnlyTheLink) {
  std::string elsewhere = dir_ / "elsewhere";
  WriteFile(elsewhere + "/record", kRecord, 0600);
  // The link target holds a record but is never made a private store, and the store name is only a
  // link to it.
  ASSERT_EQ(symlink(elsewhere.c_str(), Store().c_str()), 0);
  ASSERT_EQ(DropPreviousVersion(Install()), 0);
  EXPECT_FALSE(Exists(Store()));
  EXPECT_TRUE(Exists(elsewhere + "/record"));
}

TEST_F(StoreTest, DroppingAStoreWithLinksInsideNeverFollowsThem) {
  MakeStore(Install(), kRecord);
  std::string elsewhere = dir_ / "elsewhere";
  WriteFile(elsewhere + "/keep", "x");
  MakeDirs(Store() + "/files/bin");
  // The link sits two levels inside the store and points at a directory outside it; "keep"
  // surviving shows the removal deletes the link entry instead of descending into its target.
  ASSERT_EQ(symlink(elsewhere.c_str(), (Store() + "/files/bin/dir-link").c_str()), 0);
  ASSERT_EQ(DropPreviousVersion(Install()), 0);
  EXPECT_FALSE(Exists(Store()));
  EXPECT_TRUE(Exists(elsewhere + "/keep"));
}

// The store name counts only as the first component: a leading "./", a leading "/", repeated
// separators and a trailing slash are accepted, while a longer or shorter name, the name deeper in
// the tree, ".", and an empty path are not.
TEST(PreviousStorePaths, OnlyTheStoreAndWhatItHolds) {
  struct Case {
    const char* path;
    bool in_store;
  } cases[] = {
      {".zav-previous", true},
      {".zav-previous/", true},
      {".zav-previous/files/a", true},
      {"./.zav-previous/record", true},
      {"/.zav-previous", true},
      {".//./.zav-previous", true},
      {".zav-previous-not", false},
      {".zav-previou", false},
      {"bin/.zav-previous", false},
      {".zav-previous.zav-backup", false},
      {".", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsInPreviousStore(c.path), c.in_store) << c.path;
  }
}

}  // namespace

namespace {

// The record keeps names an update met in the installation, which anyone
// who owns a directory there may choose: whatever their bytes, they read
// back as the same names, never as more or other lines.
TEST(PreviousRecordText, NamesOfAnyBytesReadBackExactly) {
  using namespace std::string_literals;
  PreviousRecord record;
  // A newline followed by text shaped like an added entry must read back as one version string,
  // not as an extra entry.
  record.previous_version = "1.0\nadded bin/app";
  record.new_version = "2.0\\";
  // Entries mix quotes, newlines, a literal backslash-n, non-UTF-8 bytes, an embedded NUL (kept by
  // the s literal, which does not stop at NUL), and an empty name.
  record.added = {"x\"\nadded \"bin/app\" \"../data/evil\"\n", "back\\slash\\n", "\xff\xfe",
                  "nul\0byte"s, ""};
  // Both entries contain "end", which must never close the record early when read back.
  record.removed_dirs = {"dir\nend", "end"};
  const std::string text = FormatPreviousRecord(record);
  PreviousRecord read;
  ASSERT_TRUE(ParsePreviousRecord(text, &read)) << text;
  EXPECT_EQ(read.previous_version, record.previous_version);
  EXPECT_EQ(read.new_version, record.new_version);
  EXPECT_EQ(read.added, record.added);
  EXPECT_EQ(read.removed_dirs, record.removed_dirs);
  // Cut anywhere before its end line, it is no record.
  for (size_t cut = 0; cut + 1 < text.size(); ++cut) {
    PreviousRecord partial;
    EXPECT_FALSE(ParsePreviousRecord(std::string_view(text).substr(0, cut), &partial)) << cut;
  }
}

}  // namespace
