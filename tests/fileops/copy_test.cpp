// SPDX-License-Identifier: MIT
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/fileops/fileops_fixture.h"
#include "tests/support/test_support.h"
#include "updater/fileops.h"

namespace {

using namespace fileops_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Bytes that differ from block to block, so a repeated or dropped block shows.
std::string Contents(size_t size) {
  // The string starts as size zero bytes and is then filled in place; a size of 0 gives an empty
  // string and the loop below never runs.
  std::string data(size, '\0');
  // The 7*i term alone repeats every 251 bytes, and the i/32768 term adds one more for each full
  // 32768-byte block before byte i. This way a block copied twice or skipped no longer matches the
  // expected bytes.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 32768) % 251);
  return data;
}

// Adds helpers that build the skip-path array and copy trees named relative to the fixture's
// scratch root.
class CopyTest : public FileOpsTest {
 protected:
  // The two skip paths laid out as the copy expects them.
  struct SkipPathBuffers {
    // Zero-initialised, so every slot is NUL-terminated and an unfilled slot reads as an empty
    // string.
    char paths[kSkipPathCount][kPathBufferSize] = {};
  };
  static SkipPathBuffers Skip(const std::string& first, const std::string& second) {
    SkipPathBuffers skip;
    // snprintf cuts a path that is too long to kPathBufferSize - 1 bytes and always terminates it,
    // so a long path is shortened rather than written past the slot.
    snprintf(skip.paths[0], kPathBufferSize, "%s", first.c_str());
    snprintf(skip.paths[1], kPathBufferSize, "%s", second.c_str());
    return skip;
  }
  int CopyTree(const std::string& from, const std::string& to) {
    // A null skip list makes the copy take every entry; both ends are turned into absolute paths
    // under the scratch root.
    return ensure_copy_recursive(Path(from).c_str(), Path(to).c_str(), nullptr);
  }
};

// Takes the text by value, so the caller's string is unchanged. The cast to unsigned char keeps
// toupper defined for bytes above 127.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// Binding a Unix socket leaves a socket node at path, giving the tests a special file that is
// neither regular, directory nor link.
void MakeSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path plus its NUL, hence strictly less; a scratch root too deep for
  // that stops the test here before strcpy runs.
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Closing the descriptor does not remove the node, so the socket file stays on disk for the copy
  // to meet.
  close(fd);
}

// --- ensure_copy_recursive

TEST_F(CopyTest, CopiesATreeKeepingModesAndLinks) {
  WriteFile(Path("src/exec"), "#!/bin/sh\n", 0755);
  WriteFile(Path("src/plain"), "plain", 0644);
  WriteFile(Path("src/readonly"), "readonly", 0444);
  WriteFile(Path("src/empty"), "", 0640);
  WriteFile(Path("src/sub/nested"), "nested", 0600);
  // src/sub already exists from the nested file; it is set to 0700 so the copy is checked against
  // a directory mode other than the one created by default.
  chmod(Path("src/sub").c_str(), 0700);
  MakeDirs(Path("src/empty-dir"), 0750);
  // A link to a file, one to a directory and a dangling one: the copy must reproduce each as a
  // link, because following them would copy the target or fail.
  ASSERT_EQ(symlink("plain", Path("src/to-file").c_str()), 0);
  ASSERT_EQ(symlink("sub", Path("src/to-dir").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", Path("src/dangling").c_str()), 0);

  // ListTree marks directories with a trailing "/" and links as "name -> target", so equal
  // listings also mean equal types and link targets.
  std::vector<std::string> tree = ListTree(Path("src"));
  EXPECT_THAT(tree, testing::Contains("to-dir -> sub"));
  std::vector<mode_t> modes;
  for (const std::string& entry : tree) {
    // Cutting at the first "/" or space drops the directory marker or the " -> target" part. Mode
    // reports the link itself, as the S_ISLNK check on link-copy relies on.
    modes.push_back(Mode(Path("src/" + entry.substr(0, entry.find_first_of("/ ")))));
  }

  // ASSERT so the comparisons below never run against a destination that was not made.
  ASSERT_EQ(CopyTree("src", "dst"), OK);

  EXPECT_EQ(ListTree(Path("dst")), tree);
  for (size_t i = 0; i < tree.size(); ++i) {
    std::string name = tree[i].substr(0, tree[i].find_first_of("/ "));
    SCOPED_TRACE(name);
    EXPECT_EQ(Mode(Path("dst/" + name)), modes[i]);
    // Only regular files have contents to compare; directories and links are already covered by
    // the listing and the mode.
    if (S_ISREG(modes[i])) {
      EXPECT_EQ(ReadFile(Path("dst/" + name)), ReadFile(Path("src/" + name)));
    }
  }
  // The top directory did not exist, so the copy creates it; under the fixture's umask 022 it is
  // expected at 0755.
  EXPECT_EQ(Mode(Path("dst")), S_IFDIR | 0755);
  // Reading the source changes nothing about it.
  EXPECT_EQ(Mode(Path("dst/readonly")), S_IFREG | 0444);
  // Unlike ensure_open, which adds the owner write bit even when opening for reading, the tree
  // copy must leave the source's read-only mode as it was.
  EXPECT_EQ(Mode(Path("src/readonly")), S_IFREG | 0444);
  // A successful copy writes nothing to the log.
  EXPECT_THAT(LogLines(), IsEmpty());
}

TEST_F(CopyTest, LeavesOutTheSkipPathsIgnoringCase) {
  // Upper- and lower-case spellings of both skip names, plus a nested "updated" that is not at the
  // install root.
  for (const char* file : {"i/updated/x", "i/UPDATED/y", "i/updates/0/z", "i/Updates/0/w",
                           "i/updates/1/v", "i/a/updated/u", "i/keep"}) {
    WriteFile(Path(file), file);
  }
  // Both spellings of updated and of updates/0 are left out, while Updates/ stays as an empty
  // directory because only its child 0 matched. a/updated stays too, since a skip path names a
  // full path under the install directory, not a bare name.
  const std::vector<std::string> expected = {"Updates/", "a/",       "a/updated/", "a/updated/u",
                                             "keep",     "updates/", "updates/1/", "updates/1/v"};
  for (bool upper : {false, true}) {
    SCOPED_TRACE(upper);
    // In the upper pass the whole absolute skip path is upper-cased while the source keeps its
    // real spelling, so the match must ignore case over the entire path.
    std::string install = upper ? Upper(Path("i")) : Path("i");
    SkipPathBuffers skip = Skip(install + "/updated", install + "/updates/0");
    // A separate destination outside i for each pass, so the second pass neither sees the first's
    // output nor copies it.
    std::string destination = Path(upper ? "upper" : "lower");
    EXPECT_EQ(ensure_copy_recursive(Path("i").c_str(), destination.c_str(), skip.paths), OK);
    EXPECT_EQ(ListTree(destination), expected);
  }
  EXPECT_THAT(LogLines(), IsEmpty());
}

TEST_F(CopyTest, CopiesAnInstallationIntoItsOwnStagingDirectory) {
  WriteFile(Path("i/app"), "app", 0755);
  WriteFile(Path("i/updates/0/update.kab"), "archive");
  WriteFile(Path("i/updates/keep"), "keep");
  // The destination lies inside the source; skipping i/updated is what keeps the copy from
  // descending into its own output.
  SkipPathBuffers skip = Skip(Path("i/updated"), Path("i/updates/0"));
  EXPECT_EQ(ensure_copy_recursive(Path("i").c_str(), Path("i/updated").c_str(), skip.paths), OK);
  // updates/ and its other entries are still copied; only updates/0 is left out.
  EXPECT_THAT(ListTree(Path("i/updated")), ElementsAre("app", "updates/", "updates/keep"));
}

TEST_F(CopyTest, AcceptsAnExistingDestinationDirectoryAsItIs) {
  MakeDirs(Path("src"), 0755);
  MakeDirs(Path("dst"), 0700);
  EXPECT_EQ(CopyTree("src", "dst"), OK);
  // An existing destination keeps its own 0700 and does not take the source's mode.
  EXPECT_EQ(Mode(Path("dst")), S_IFDIR | 0700);

  WriteFile(Path("src/f"), "f");
  // A second copy into the same existing directory adds the new file without failing on the
  // directory.
  EXPECT_EQ(CopyTree("src", "dst"), OK);
  EXPECT_EQ(ReadFile(Path("dst/f")), "f");
  EXPECT_THAT(LogLines(), IsEmpty());
}

TEST_F(CopyTest, CopiesASingleFileOrLinkGivenAsTheTop) {
  // The unusual 0604 shows that the exact permission bits are carried over.
  WriteFile(Path("f"), "f", 0604);
  ASSERT_EQ(symlink("nowhere", Path("link").c_str()), 0);
  EXPECT_EQ(CopyTree("f", "f-copy"), OK);
  // A dangling link given as the top is copied as a link; following it would fail with nothing to
  // read.
  EXPECT_EQ(CopyTree("link", "link-copy"), OK);
  EXPECT_EQ(ReadFile(Path("f-copy")), "f");
  EXPECT_EQ(Mode(Path("f-copy")), S_IFREG | 0604);
  EXPECT_TRUE(S_ISLNK(Mode(Path("link-copy"))));
}

TEST_F(CopyTest, RecursiveFailures) {
  MakeDirs(Path("src"));
  // A missing source gives ERR_READ, while a destination whose parents are missing gives
  // ERR_WRITE, because the top directory is created without parents.
  EXPECT_EQ(CopyTree("missing", "dst"), ERR_READ);
  EXPECT_EQ(CopyTree("src", "no/such/dst"), ERR_WRITE);
  EXPECT_THAT(LogLines(),
              ElementsAre("ensure_copy_recursive: path doesn't exist: " + Path("missing") +
                              ", rv: -1, err: " + std::to_string(ENOENT),
                          "ensure_copy_recursive: could not create destination directory: " +
                              Path("no/such/dst") + ", rv: -1, err: " + std::to_string(ENOENT)));
}

TEST_F(CopyTest, UnreadableSourceDirectoryReportsTheMkdirResult) {
  // Mode 0000 and owner nobody: as nobody the directory cannot be listed, while as root the
  // permission bits would not stop the copy, hence RunAsNobody.
  MakeDirs(Path("closed"), 0000);
  ASSERT_EQ(chown(Path("closed").c_str(), 65534, 65534), 0);
  MakeDirs(Path("existing"));
  ASSERT_EQ(chown(Path("existing").c_str(), 65534, 65534), 0);
  EXPECT_EQ(RunAsNobody([&] { return CopyTree("closed", "new"); }), ERR_READ);
  EXPECT_EQ(RunAsNobody([&] { return CopyTree("closed", "existing"); }), ERR_READ);
  const std::string line = "ensure_copy_recursive: path is not a directory: " + Path("closed");
  const std::string err = ", err: " + std::to_string(EACCES);
  // In both lines err is the EACCES from opening closed, while rv differs: 0 when the destination
  // new was just created, -1 when existing was already there.
  EXPECT_THAT(LogLines(), ElementsAre(line + ", rv: 0" + err, line + ", rv: -1" + err));
}

TEST_F(CopyTest, AFailingEntryEndsTheWholeCopy) {
  // Only the nested file is unreadable for nobody; everything before it can be copied.
  WriteFile(Path("src/sub/secret"), "secret", 0000);
  EXPECT_EQ(RunAsNobody([&] { return CopyTree("src", "dst"); }), ERR_READ);
  EXPECT_THAT(LogLines(), ElementsAre("ensure_copy: failed to open the file for reading: " +
                                      Path("src/sub/secret") + ", err: " + std::to_string(EACCES)));
  // dst/sub was created before the failing entry and stays; the copy does not undo what it already
  // made.
  EXPECT_TRUE(Exists(Path("dst/sub")));
}

TEST_F(CopyTest, EntryPathsOverTheBoundFail) {
  // A directory of 1021 bytes leaves room for "/x"; one of 1022 does not.
  std::string fits = MakeDirOfLength(Path("fits"), kPathBufferSize - 3);
  WriteFile(fits + "/x", "x");
  // fitz has the same length as fits, so the destination's entry paths also end exactly one byte
  // below the bound.
  EXPECT_EQ(CopyTree("fits", "fitz"), OK);  // a destination of the same length
  // The destination path is the source path with the fits prefix swapped for fitz.
  EXPECT_EQ(ReadFile(Path("fitz") + fits.substr(Path("fits").size()) + "/x"), "x");

  // Here the entry path is kPathBufferSize - 2 + 2 bytes, which leaves no room for the NUL, so the
  // source side fails with ERR_READ.
  std::string long_source = MakeDirOfLength(Path("src"), kPathBufferSize - 2);
  WriteFile(long_source + "/x", "x");
  EXPECT_EQ(CopyTree("src", "dst"), ERR_READ);

  WriteFile(Path("short/x"), "x");
  std::string long_destination = MakeDirOfLength(Path("d"), kPathBufferSize - 2);
  // A short source with an overlong destination fails on the write side instead, with ERR_WRITE.
  EXPECT_EQ(ensure_copy_recursive(Path("short").c_str(), long_destination.c_str(), nullptr),
            ERR_WRITE);
  // Nothing is written under a cut-short name.
  EXPECT_FALSE(Exists(long_destination + "/x"));

  EXPECT_THAT(LogLines(),
              ElementsAre("ensure_copy_recursive: path too long: " + long_source + "/x",
                          "ensure_copy_recursive: path too long: " + long_destination + "/x"));
}

// --- ensure_copy

TEST_F(CopyTest, CopiesWholeFilesAroundTheBufferSize) {
  // Empty, one byte, one short of 32768, exactly 32768, one over, two full blocks and a size that
  // is not a multiple.
  for (size_t size : {0, 1, 32767, 32768, 32769, 65536, 100000}) {
    SCOPED_TRACE(size);
    std::string source = Path("src" + std::to_string(size));
    std::string destination = Path("dst" + std::to_string(size));
    WriteFile(source, Contents(size), 0640);
    EXPECT_EQ(ensure_copy(source.c_str(), destination.c_str()), OK);
    EXPECT_EQ(ReadFile(destination), Contents(size));
    // The source's 0640 is carried over to each new file.
    EXPECT_EQ(Mode(destination), S_IFREG | 0640);
  }
  EXPECT_THAT(LogLines(), IsEmpty());
}

TEST_F(CopyTest, OverwritesAnExistingReadOnlyDestination) {
  WriteFile(Path("src"), "new", 0644);
  // The old content is longer and read-only, so the copy must make the file writable, truncate it
  // and then set the source's 0644.
  WriteFile(Path("dst"), "a much longer old content", 0444);
  ASSERT_EQ(chown(Path("src").c_str(), 65534, 65534), 0);
  // Both files belong to nobody, so the nobody child may chmod the destination; as root the bits
  // would not matter.
  ASSERT_EQ(chown(Path("dst").c_str(), 65534, 65534), 0);
  EXPECT_EQ(RunAsNobody([&] { return ensure_copy(Path("src").c_str(), Path("dst").c_str()); }), OK);
  // No tail of the longer old content remains.
  EXPECT_EQ(ReadFile(Path("dst")), "new");
  EXPECT_EQ(Mode(Path("dst")), S_IFREG | 0644);
  EXPECT_THAT(LogLines(), IsEmpty());
}

TEST_F(CopyTest, CopyFailures) {
  WriteFile(Path("src"), "x");
  MakeDirs(Path("dir"));
  // A missing source fails at the stat, before any destination is opened.
  EXPECT_EQ(ensure_copy(Path("missing").c_str(), Path("dst").c_str()), ERR_READ);
  EXPECT_EQ(ensure_copy(Path("src").c_str(), Path("no/dst").c_str()), ERR_WRITE);
  // Opening a directory for writing fails with EISDIR, reported as ERR_WRITE.
  EXPECT_EQ(ensure_copy(Path("src").c_str(), Path("dir").c_str()), ERR_WRITE);
  // Reading this process's memory at offset 0 fails with EIO.
  EXPECT_EQ(ensure_copy("/proc/self/mem", Path("mem").c_str()), ERR_READ);
  EXPECT_THAT(LogLines(),
              ElementsAre("ensure_copy: failed to read file status info: " + Path("missing") +
                              ", err: " + std::to_string(ENOENT),
                          "ensure_copy: failed to open the file for writing: " + Path("no/dst") +
                              ", err: " + std::to_string(ENOENT),
                          "ensure_copy: failed to open the file for writing: " + Path("dir") +
                              ", err: " + std::to_string(EISDIR),
                          "ensure_copy: failed to read the file: /proc/self/mem, err: " +
                              std::to_string(EIO)));
}

TEST_F(CopyTest, WriteErrorsAreReportedAlsoWhenTheyShowOnlyAtClose) {
  struct Case {
    size_t size;
    rlim_t limit;
  };
  // 100000 bytes fail inside the copy loop; 3000 bytes sit in the stream's
  // buffer until the close.
  for (Case c : std::vector<Case>{{100000, 40000}, {3000, 2000}}) {
    SCOPED_TRACE(c.size);
    // A capture that lives for one case only, so each case's lines are checked apart from the
    // other's.
    testing_support::LogCapture case_log;
    std::string source = Path("src" + std::to_string(c.size));
    std::string destination = Path("dst" + std::to_string(c.size));
    WriteFile(source, Contents(c.size));
    // The limit applies only in the child, which ignores SIGXFSZ, so an oversized write fails with
    // EFBIG instead of killing the process.
    EXPECT_EQ(RunWithFileSizeLimit(
                  c.limit, [&] { return ensure_copy(source.c_str(), destination.c_str()); }),
              ERR_WRITE);
    // Whether the failure shows in the loop or only at close, the same write-failure line and
    // ERR_WRITE come back.
    EXPECT_THAT(case_log.Lines(), ElementsAre("ensure_copy: failed to write the file: " +
                                              destination + ", err: " + std::to_string(EFBIG)));
  }
}

// The copy is the updater's: another user's set-id program must not become
// one of the updater's user.
TEST_F(CopyTest, SetIdBitsAreKeptOnlyForTheCopyingUsersOwnFiles) {
  // owner is the source's uid and gid, mode is the source's mode, as_nobody picks the copying
  // user, and copied is the destination mode expected.
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool as_nobody;
    mode_t copied;
  };
  // Set-id bits survive only when the source's owner is the copying user: root loses them on
  // nobody's file (06711 becomes 0711), while nobody keeps them on its own.
  const std::vector<Case> cases = {
      {"root copies its own set-uid file", 0, 04755, false, 04755},
      {"root copies its own set-gid file", 0, 02750, false, 02750},
      {"root copies another user's set-uid file", 65534, 04755, false, 0755},
      {"root copies another user's set-uid set-gid file", 65534, 06711, false, 0711},
      {"a user copies its own set-uid file", 65534, 04755, true, 04755},
  };
  MakeDirs(Path("out"));
  // 0777 so the nobody child can create its copy in out.
  ASSERT_EQ(chmod(Path("out").c_str(), 0777), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string source = Path(std::string("src-") + c.name);
    std::string destination = Path(std::string("out/") + c.name);
    WriteFile(source, "program");
    ASSERT_EQ(chown(source.c_str(), c.owner, c.owner), 0);
    // chmod comes after chown because a chown can clear set-id bits.
    ASSERT_EQ(chmod(source.c_str(), c.mode), 0);
    auto copy = [&] { return ensure_copy(source.c_str(), destination.c_str()); };
    EXPECT_EQ(c.as_nobody ? RunAsNobody(copy) : copy(), OK);
    EXPECT_EQ(Mode(destination), S_IFREG | c.copied);
    // The source's mode, set-id bits included, is left untouched.
    EXPECT_EQ(Mode(source), S_IFREG | c.mode);
  }
}

TEST_F(CopyTest, SpecialFilesAreSkippedNotOpened) {
  // Opening a FIFO for reading blocks until a writer appears, so a copy that opened it would hang
  // the test; skipping it without opening avoids that.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  MakeSocket(Path("socket"));
  // /dev/null covers character devices alongside the FIFO and the socket.
  for (std::string special : {Path("fifo"), Path("socket"), std::string("/dev/null")}) {
    SCOPED_TRACE(special);
    // A skipped special file still counts as success and only logs a line.
    EXPECT_EQ(ensure_copy(special.c_str(), Path("copy").c_str()), OK);
    // No destination is created, which is why every case can reuse the same copy path.
    EXPECT_FALSE(Exists(Path("copy")));
  }
  EXPECT_THAT(LogLines(), ElementsAre("ensure_copy: skipping special file: " + Path("fifo"),
                                      "ensure_copy: skipping special file: " + Path("socket"),
                                      "ensure_copy: skipping special file: /dev/null"));
}

TEST_F(CopyTest, TreeCopyGoesOnPastSpecialFiles) {
  WriteFile(Path("src/a"), "a");
  WriteFile(Path("src/z"), "z");
  ASSERT_EQ(mkfifo(Path("src/fifo").c_str(), 0644), 0);
  MakeSocket(Path("src/socket"));
  EXPECT_EQ(CopyTree("src", "dst"), OK);
  EXPECT_THAT(ListTree(Path("dst")), ElementsAre("a", "z"));
  // Unordered, since directory entries are read in no fixed order.
  EXPECT_THAT(LogLines(),
              UnorderedElementsAre("ensure_copy: skipping special file: " + Path("src/fifo"),
                                   "ensure_copy: skipping special file: " + Path("src/socket")));
}

}  // namespace
