// SPDX-License-Identifier: MIT
// `mkupdate release`: the archives of one version and release.json, checked
// from the outside (sizes and hashes against the files, each archive applied
// by the real updater to its old tree).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::ListTree;
using testing_support::MakeDirs;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::SnapshotTree;
using testing_support::TempDir;
using testing_support::WriteFile;

// Unlike the single-patch tests, this merges stderr into the captured output, so error messages
// and warnings can be searched there.
std::string Mkupdate(const std::string& args) {
  return std::string(ZAV_MKUPDATE_PATH) + " " + args + " </dev/null 2>&1";
}

// A tree of version `version` whose program shares most bytes with the other
// versions, unless `unrelated` (then a partial update cannot pay).
void WriteVersion(const std::string& dir, int version, bool unrelated = false) {
  // Bytes that do not compress, so that only a delta can make them small.
  uint32_t state = unrelated ? 0x9e3779b9u : 12345u;
  std::string program;
  // Three shift-and-xor steps per byte give 40000 bytes that compress poorly. Related versions of
  // bin/app then differ only in their trailing "version N".
  for (int i = 0; i < 40000; i++) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    program += static_cast<char>(state);
  }
  program += "version " + std::to_string(version);
  WriteFile(dir + "/bin/app", program, 0755);
  std::string data;
  // The data file grows with the version: version 2 gives the lines "0" to "999", version 3 gives
  // "0" to "1499". Each newer file therefore starts with the older one.
  for (int i = 0; i < version * 500; i++) data += std::to_string(i) + "\n";
  WriteFile(dir + "/share/data.txt", data);
  // Release reads its channel and version from this file. The tests expect the first channel,
  // "stable", and the version "N.0".
  WriteFile(dir + "/updater.ini",
            "[Update]\nChannels=stable, beta\nVersion=" + std::to_string(version) + ".0\n");
}

std::string Sha256(const std::string& path) {
  std::string output;
  EXPECT_EQ(RunCommand("sha256sum " + path, &output), 0);
  // sha256sum prints the 64 hexadecimal digits of the digest before the file name.
  return output.substr(0, 64);
}

// Applies `archive` to a copy of `old_dir` with the real updater; returns the
// result tree's directory.
std::string ApplyTo(const TempDir& dir, const std::string& old_dir, const std::string& archive,
                    const std::string& name) {
  // The name keeps each apply in directories of its own, so several archives can be applied within
  // one TempDir.
  const std::string install = dir / ("applied-" + name);
  const std::string update = dir / ("update-" + name);
  MakeDirs(update);
  // cp -a copies the old tree with its modes. The archive is placed in the update directory under
  // the name update.kab.
  EXPECT_EQ(RunCommand("cp -a " + old_dir + " " + install + " && cp " + archive + " " + update +
                       "/update.kab"),
            0);
  // An updater that keeps no previous version: the result is the new tree alone.
  const std::string updater = dir / "bin/updater";
  // The updater is copied once into the test directory, together with an ini file beside it, and
  // every later call reuses it.
  if (!Exists(updater)) {
    WriteFile(updater, ReadFile(ZAV_UPDATER_PATH), 0755);
    WriteFile(updater + ".ini", "[Update]\nKeepPrevious=0\n");
  }
  // The update directory comes first and the install directory second. The updater reports its
  // outcome in update.status.
  EXPECT_EQ(RunCommand(updater + " " + update + " " + install), 0);
  EXPECT_EQ(ReadFile(update + "/update.status"), "succeeded\n");
  return install;
}

TEST(MkupdateReleaseTest, MakesTheCompleteAndOnePartialPerOldTreeAndListsThem) {
  TempDir dir;
  for (int v : {1, 2, 3}) WriteVersion(dir / ("v" + std::to_string(v)), v);
  // The new tree is prepared with precomplete before release, as every test here does.
  ASSERT_EQ(RunCommand(Mkupdate("precomplete " + dir / "v3")), 0);
  std::string output;
  // Two old trees are given, so the output should hold one complete archive and one partial
  // archive for each old tree.
  ASSERT_EQ(RunCommand(Mkupdate("release " + dir / "v3" + " " + dir / "out" + " " + dir / "v1" +
                                " " + dir / "v2"),
                       &output),
            0)
      << output;

  const auto json = nlohmann::json::parse(ReadFile(dir / "out/release.json"));
  EXPECT_EQ(json["channel"], "stable");  // the first of the new tree's channels
  EXPECT_EQ(json["version"], "3.0");
  ASSERT_EQ(json["archives"].size(), 3u);
  std::map<std::string, std::string> file_from;
  for (const auto& archive : json["archives"]) {
    const std::string file = archive["file"];
    SCOPED_TRACE(file);
    const std::string path = dir / ("out/" + file);
    ASSERT_TRUE(Exists(path));
    EXPECT_EQ(archive["size"].get<uint64_t>(), ReadFile(path).size());
    EXPECT_EQ(archive["sha256"], Sha256(path));
    EXPECT_TRUE(archive["keys"].is_array());
    // A null "from" marks the complete archive. Each partial is keyed by the version it applies
    // to, so three distinct keys are expected.
    file_from[archive["from"].is_null() ? "complete" : archive["from"].get<std::string>()] = path;
  }
  ASSERT_EQ(file_from.size(), 3u);
  // Each partial applies to its own old version and gives the new tree.
  for (const char* from : {"1.0", "2.0"}) {
    SCOPED_TRACE(from);
    // The first character of "1.0" or "2.0" selects the matching tree v1 or v2.
    const std::string old_dir = dir / ("v" + std::string(1, from[0]));
    EXPECT_LT(ReadFile(file_from[from]).size(), ReadFile(file_from["complete"]).size());
    EXPECT_EQ(SnapshotTree(ApplyTo(dir, old_dir, file_from[from], from)), SnapshotTree(dir / "v3"));
  }
}

TEST(MkupdateReleaseTest, LeavesOutAPartialThatIsNotClearlySmaller) {
  TempDir dir;
  // The unrelated v1 shares no program bytes with v2, so its partial is not clearly smaller than
  // the complete archive. Release drops it with a message and still succeeds.
  WriteVersion(dir / "v1", 1, /*unrelated=*/true);
  WriteVersion(dir / "v2", 2);
  ASSERT_EQ(RunCommand(Mkupdate("precomplete " + dir / "v2")), 0);
  std::string output;
  ASSERT_EQ(
      RunCommand(Mkupdate("release " + dir / "v2" + " " + dir / "out" + " " + dir / "v1"), &output),
      0)
      << output;
  EXPECT_NE(output.find("left out the partial from 1.0"), std::string::npos) << output;
  const auto json = nlohmann::json::parse(ReadFile(dir / "out/release.json"));
  ASSERT_EQ(json["archives"].size(), 1u);
  EXPECT_TRUE(json["archives"][0]["from"].is_null());
  // Besides the complete archive and release.json, the output also holds a release.json.sig.
  EXPECT_EQ(ListTree(dir / "out"),
            (std::vector<std::string>{"complete-2.0.kab", "release.json", "release.json.sig"}));
}

TEST(MkupdateReleaseTest, RefusesAnOldTreeWithoutAVersionAndWritesNothing) {
  TempDir dir;
  WriteVersion(dir / "v2", 2);
  WriteVersion(dir / "v1", 1);
  // This overwrites v1's ini with one that has channels but no Version. Release must then fail
  // with status 1 before writing anything into out.
  WriteFile(dir / "v1/updater.ini", "[Update]\nChannels=stable\n");
  ASSERT_EQ(RunCommand(Mkupdate("precomplete " + dir / "v2")), 0);
  std::string output;
  EXPECT_EQ(
      RunCommand(Mkupdate("release " + dir / "v2" + " " + dir / "out" + " " + dir / "v1"), &output),
      1);
  EXPECT_NE(output.find("no [Update] Version in " + dir / "v1/updater.ini"), std::string::npos)
      << output;
  EXPECT_EQ(ListTree(dir / "out"), std::vector<std::string>{});
}

// A release never lands among the files of another: archives release.json
// no longer lists would stay published beside it.
TEST(MkupdateReleaseTest, RefusesADirectoryThatIsNotEmptyAndLeavesItAsItWas) {
  TempDir dir;
  WriteVersion(dir / "v2", 2);
  WriteVersion(dir / "v3", 3);
  ASSERT_EQ(RunCommand(Mkupdate("precomplete " + dir / "v2")), 0);
  ASSERT_EQ(RunCommand(Mkupdate("precomplete " + dir / "v3")), 0);
  ASSERT_EQ(RunCommand(Mkupdate("release " + dir / "v2" + " " + dir / "earlier")), 0);
  WriteFile(dir / "stray/notes.txt", "not a release");
  MakeDirs(dir / "empty");
  struct Case {
    std::string out;
    int status;
  };
  // "earlier" already holds a release and "stray" holds an unrelated file, and both must be
  // refused. An existing empty directory and a path not yet created, even two levels deep, must
  // both be accepted.
  const Case cases[] = {{"earlier", 1}, {"stray", 1}, {"empty", 0}, {"new/deeper", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string out = dir / c.out;
    // Only the refused directories are snapshotted, so the test can check that they are left
    // exactly as they were.
    const auto before = c.status == 1 ? SnapshotTree(out) : decltype(SnapshotTree(out)){};
    std::string output;
    // The trailing space in "v3 " separates the tree from the output directory on the command
    // line.
    EXPECT_EQ(RunCommand(Mkupdate("release " + dir / "v3 " + out), &output), c.status) << output;
    if (c.status == 1) {
      EXPECT_EQ(output,
                "mkupdate: " + out + " is not empty: a release needs an empty or new directory\n");
      EXPECT_EQ(SnapshotTree(out), before);
    } else {
      EXPECT_EQ(ListTree(out),
                (std::vector<std::string>{"complete-3.0.kab", "release.json", "release.json.sig"}));
    }
  }
}

TEST(MkupdateReleaseTest, OptionsMustAgreeWithTheNewTreesSettings) {
  TempDir dir;
  WriteVersion(dir / "v2", 2);
  ASSERT_EQ(RunCommand(Mkupdate("precomplete " + dir / "v2")), 0);
  std::string output;
  // A -V that differs from the tree's Version is refused, and so is a -c that is not among its
  // Channels. Neither run writes release.json.
  EXPECT_EQ(RunCommand(Mkupdate("release -V 2.0.1 " + dir / "v2" + " " + dir / "out"), &output), 1);
  EXPECT_NE(output.find("-V 2.0.1 does not match the Version 2.0 of " + dir / "v2/updater.ini"),
            std::string::npos)
      << output;
  EXPECT_EQ(RunCommand(Mkupdate("release -c nightly " + dir / "v2" + " " + dir / "out"), &output),
            1);
  EXPECT_NE(output.find("-c nightly is not one of the Channels of"), std::string::npos) << output;
  EXPECT_FALSE(Exists(dir / "out/release.json"));

  // "-V 2" is accepted against Version 2.0. The version is then written exactly as given, both in
  // release.json and in the archive's file name.
  ASSERT_EQ(RunCommand(Mkupdate("release -c beta -V 2 " + dir / "v2" + " " + dir / "out")), 0);
  const auto json = nlohmann::json::parse(ReadFile(dir / "out/release.json"));
  EXPECT_EQ(json["channel"], "beta");
  EXPECT_EQ(json["version"], "2");
  EXPECT_EQ(json["archives"][0]["file"], "complete-2.kab");
}

}  // namespace
