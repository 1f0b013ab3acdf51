// SPDX-License-Identifier: MIT
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/raii.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/fileops/fileops_fixture.h"
#include "tests/support/test_support.h"
#include "updater/fileops.h"

namespace {

using namespace fileops_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Builds an expected log line from a printf format with one path and two integers. The buffer of
// twice kPathBufferSize holds a full-length path plus the message text, and snprintf cuts anything
// longer.
std::string Line(const char* format, const std::string& path, int a, int b) {
  char line[2 * kPathBufferSize];
  snprintf(line, sizeof(line), format, path.c_str(), a, b);
  return line;
}

// Changes the working directory for one test, for the relative-path cases.
class ScopedCwd {
 public:
  // getcwd with a null buffer allocates the current directory, which UniqueMalloc frees. A failed
  // chdir is reported but does not end the test.
  explicit ScopedCwd(const std::string& dir) : old_(getcwd(nullptr, 0)) {
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  // The old directory is restored on destruction, so later cases and tests resolve relative paths
  // as before.
  ~ScopedCwd() { EXPECT_EQ(chdir(old_.get()), 0); }

 private:
  UniqueMalloc<char> old_;
};

// --- ensure_writable

TEST_F(FileOpsTest, EnsureWritableAddsOnlyTheOwnerWriteBit) {
  struct Case {
    mode_t before, after;
  };
  // Only 0200 is ever added: the set-uid bit in 04511 stays, and modes that already allow owner
  // writing are left as they are, including 0200 with no read bit.
  for (Case c : std::vector<Case>{
           {0444, 0644}, {0400, 0600}, {0555, 0755}, {04511, 04711}, {0644, 0644}, {0200, 0200}}) {
    SCOPED_TRACE(c.before);
    std::string file = Path("f");
    WriteFile(file, "x", c.before);
    ensure_writable(file.c_str());
    EXPECT_EQ(Mode(file), S_IFREG | c.after);
  }
}

// A link's target is not the caller's to change: removing or replacing the
// link must not make what it points to writable.
TEST_F(FileOpsTest, EnsureWritableLeavesLinksAloneAndIgnoresMissingPaths) {
  WriteFile(Path("target"), "x", 0444);
  ASSERT_EQ(symlink("target", Path("link").c_str()), 0);
  // On a link, ensure_writable does not follow it, so the read-only target stays 0444.
  ensure_writable(Path("link").c_str());
  EXPECT_EQ(Mode(Path("target")), S_IFREG | 0444);
  // The direct call does change the target, so the no-op on the link is not a general failure.
  ensure_writable(Path("target").c_str());
  EXPECT_EQ(Mode(Path("target")), S_IFREG | 0644);

  // A missing path is neither created nor logged.
  ensure_writable(Path("missing").c_str());
  EXPECT_FALSE(Exists(Path("missing")));
  EXPECT_THAT(LogLines(), IsEmpty());
}

// --- ensure_open

TEST_F(FileOpsTest, EnsureOpenAppliesPermsOnlyForWritingModes) {
  struct Case {
    const char* mode;
    bool writes;
    bool opens;
  };
  // Among these cases only "r" and "rb" leave the mode alone. The empty mode opens no stream, yet
  // the permissions are still applied.
  const std::vector<Case> cases = {
      {"r", false, true},  {"rb", false, true}, {"rb+", true, true}, {"r+", true, true},
      {"r+b", true, true}, {"w", true, true},   {"wb", true, true},  {"w+", true, true},
      {"a", true, true},   {"ab", true, true},  {"", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string file = Path("f");
    WriteFile(file, "content", 0644);
    // The requested mode includes the type bits, which the later write test shows are required;
    // UniqueFile closes each stream before the next case.
    UniqueFile stream(ensure_open(file.c_str(), c.mode, S_IFREG | 0600));
    EXPECT_EQ(stream != nullptr, c.opens);
    EXPECT_EQ(Mode(file), S_IFREG | (c.writes ? 0600 : 0644));
  }
}

TEST_F(FileOpsTest, EnsureOpenForReadingMakesAReadOnlyFileWritable) {
  std::string file = Path("f");
  WriteFile(file, "content", 0444);
  // Even for reading with 0400 requested, the read-only 0444 file gains the owner write bit and
  // ends up 0644.
  UniqueFile stream(ensure_open(file.c_str(), "rb", S_IFREG | 0400));
  ASSERT_TRUE(stream);
  char text[16] = {};
  // Only 7 of the 16 bytes are filled; the zeroed buffer keeps the text terminated for STREQ.
  EXPECT_EQ(fread(text, 1, sizeof(text), stream.get()), 7u);
  EXPECT_STREQ(text, "content");
  EXPECT_EQ(Mode(file), S_IFREG | 0644);
}

TEST_F(FileOpsTest, EnsureOpenForWritingVerifiesTheWholeMode) {
  UniqueFile created(ensure_open(Path("full").c_str(), "wb", S_IFREG | 0600));
  EXPECT_TRUE(created);
  EXPECT_EQ(Mode(Path("full")), S_IFREG | 0600);

  // Without the type bits the mode read back never matches: the file is
  // created, but no stream is returned.
  UniqueFile refused(ensure_open(Path("bare").c_str(), "wb", 0600));
  EXPECT_FALSE(refused);
  // The file was still created with the requested permissions before the check refused it.
  EXPECT_EQ(Mode(Path("bare")), S_IFREG | 0600);

  // A directory's mode read back is not a regular file's.
  MakeDirs(Path("dir"));
  UniqueFile directory(ensure_open(Path("dir").c_str(), "wb", S_IFREG | 0755));
  // A directory opened for writing gives no stream.
  EXPECT_FALSE(directory);
}

TEST_F(FileOpsTest, EnsureOpenKeepsTheErrnoOfAFailedOpen) {
  MakeDirs(Path("locked"), 0555);
  std::string file = Path("locked/new");
  int status = RunAsNobody([&] {
    FILE* stream = ensure_open(file.c_str(), "wb", S_IFREG | 0644);
    // errno becomes the child's exit status; 100 stands for an unexpected success, distinct from
    // the EACCES expected.
    return stream ? 100 : errno;
  });
  EXPECT_EQ(status, EACCES);
  // The failed open leaves no file behind.
  EXPECT_FALSE(Exists(file));
}

// --- ensure_parent_dir

TEST_F(FileOpsTest, EnsureParentDirCreatesEveryDirectoryAboveTheLastComponent) {
  struct Case {
    const char* path;
    std::vector<std::string> tree;
  };
  // A trailing slash makes b a parent too, and the empty component in "a//b" adds nothing, so a is
  // made only once.
  const std::vector<Case> cases = {
      {"plain", {}}, {"a/b/c", {"a/", "a/b/"}}, {"a/b/", {"a/", "a/b/"}}, {"a//b", {"a/"}},
      {"/x", {}},  // the empty prefix before the leading slash is never made
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testing_support::TempDir dir;
    // Each relative case resolves inside its own fresh directory.
    ScopedCwd cwd(dir.path());
    // ensure_parent_dir takes a writable buffer; the STREQ below checks that the path is given
    // back as it came.
    std::vector<char> buffer = Buffer(c.path);
    EXPECT_EQ(ensure_parent_dir(buffer.data()), OK);
    EXPECT_STREQ(buffer.data(), c.path);
    EXPECT_EQ(ListTree(dir.path()), c.tree);
  }
  EXPECT_THAT(LogLines(), IsEmpty());
}

TEST_F(FileOpsTest, EnsureParentDirOnAnAbsolutePathMakesMode0755AndAcceptsExisting) {
  std::vector<char> buffer = Buffer(Path("x/y/file"));
  ASSERT_EQ(ensure_parent_dir(buffer.data()), OK);
  EXPECT_EQ(Mode(Path("x")), S_IFDIR | 0755);
  EXPECT_EQ(Mode(Path("x/y")), S_IFDIR | 0755);
  // The last component is never created.
  EXPECT_FALSE(Exists(Path("x/y/file")));

  chmod(Path("x").c_str(), 0700);
  // Existing directories are accepted and keep their changed 0700.
  EXPECT_EQ(ensure_parent_dir(buffer.data()), OK);
  EXPECT_EQ(Mode(Path("x")), S_IFDIR | 0700);
  EXPECT_EQ(std::string(buffer.data()), Path("x/y/file"));
  EXPECT_THAT(LogLines(), IsEmpty());
}

TEST_F(FileOpsTest, EnsureParentDirFailsBelowARegularFileAndLogsOnce) {
  WriteFile(Path("a"), "file");
  std::vector<char> buffer = Buffer(Path("a/b/c/d"));
  // The walk stops at the first failure: a/b/c is never tried and only one line is logged.
  EXPECT_EQ(ensure_parent_dir(buffer.data()), ERR_WRITE);
  EXPECT_EQ(std::string(buffer.data()), Path("a/b/c/d"));
  EXPECT_THAT(LogLines(), ElementsAre("ensure_parent_dir: failed to create directory: " +
                                      Path("a/b") + ", err: " + std::to_string(ENOTDIR)));
}

TEST_F(FileOpsTest, EnsureParentDirFailsInAReadOnlyDirectory) {
  MakeDirs(Path("locked"), 0555);
  std::string path = Path("locked/new/file");
  // Root would create the directory regardless of the 0555 bits, so this runs as nobody. The
  // temporary buffer lives until the full expression ends.
  EXPECT_EQ(RunAsNobody([&] { return ensure_parent_dir(Buffer(path).data()); }), ERR_WRITE);
  EXPECT_THAT(LogLines(), ElementsAre("ensure_parent_dir: failed to create directory: " +
                                      Path("locked/new") + ", err: " + std::to_string(EACCES)));
}

// --- ensure_remove

TEST_F(FileOpsTest, EnsureRemoveRemovesFilesLinksAndEmptyDirectories) {
  // Removing a read-only file depends on the directory's permissions, not the file's.
  WriteFile(Path("read-only"), "x", 0444);
  WriteFile(Path("target"), "x");
  ASSERT_EQ(symlink("target", Path("link").c_str()), 0);
  MakeDirs(Path("empty"));
  // Each kind of entry returns 0 on success.
  for (const char* name : {"read-only", "link", "empty"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ensure_remove(Path(name).c_str()), 0);
    EXPECT_FALSE(Exists(Path(name)));
  }
  EXPECT_TRUE(Exists(Path("target")));
  EXPECT_THAT(LogLines(), IsEmpty());
}

TEST_F(FileOpsTest, EnsureRemoveFailuresReturnMinusOneAndLog) {
  WriteFile(Path("full/entry"), "x");
  EXPECT_EQ(ensure_remove(Path("missing").c_str()), -1);
  // A non-empty directory is not removed and logs ENOTEMPTY; missing paths log ENOENT.
  EXPECT_EQ(ensure_remove(Path("full").c_str()), -1);
  const char* format = "ensure_remove: failed to remove file: %s, rv: %d, err: %d";
  EXPECT_THAT(LogLines(), ElementsAre(Line(format, Path("missing"), -1, ENOENT),
                                      Line(format, Path("full"), -1, ENOTEMPTY)));
}

TEST_F(FileOpsTest, EnsureRemoveFailsInAReadOnlyDirectory) {
  WriteFile(Path("locked/f"), "x");
  chmod(Path("locked").c_str(), 0555);
  // The -1 returned in the child shows as kMinusOneStatus.
  EXPECT_EQ(RunAsNobody([&] { return ensure_remove(Path("locked/f").c_str()); }), kMinusOneStatus);
  EXPECT_TRUE(Exists(Path("locked/f")));
  EXPECT_THAT(LogLines(), ElementsAre(Line("ensure_remove: failed to remove file: %s, rv: %d, "
                                           "err: %d",
                                           Path("locked/f"), -1, EACCES)));
}

// --- ensure_remove_recursive

TEST_F(FileOpsTest, EnsureRemoveRecursiveRemovesAWholeTree) {
  WriteFile(Path("tree/a/b/deep"), "x", 0444);
  WriteFile(Path("tree/top"), "x", 0400);
  MakeDirs(Path("tree/empty"));
  ASSERT_EQ(symlink("a", Path("tree/link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", Path("tree/dangling").c_str()), 0);
  // This runs as root, so the 0555 directory and the read-only files do not block removal.
  chmod(Path("tree/a/b").c_str(), 0555);

  EXPECT_EQ(ensure_remove_recursive(Path("tree").c_str()), 0);
  EXPECT_FALSE(Exists(Path("tree")));
  EXPECT_THAT(LogLines(), IsEmpty());
}

TEST_F(FileOpsTest, EnsureRemoveRecursiveRemovesALinkButNotItsTarget) {
  WriteFile(Path("dir/keep"), "x");
  // An absolute link to a directory outside the tree.
  ASSERT_EQ(symlink(Path("dir").c_str(), Path("link").c_str()), 0);
  EXPECT_EQ(ensure_remove_recursive(Path("link").c_str()), 0);
  EXPECT_FALSE(Exists(Path("link")));
  // Removing the link does not descend into what it points to.
  EXPECT_EQ(ReadFile(Path("dir/keep")), "x");
}

TEST_F(FileOpsTest, EnsureRemoveRecursiveOnAMissingPathFailsSilently) {
  // A missing path returns -1 and, unlike ensure_remove, logs nothing.
  EXPECT_EQ(ensure_remove_recursive(Path("missing").c_str()), -1);
  EXPECT_THAT(LogLines(), IsEmpty());
}

TEST_F(FileOpsTest, EnsureRemoveRecursiveAsOrdinaryUser) {
  // Everything below belongs to nobody, so only the permission bits decide.
  WriteFile(Path("full/entry"), "x");
  MakeDirs(Path("empty"));
  MakeDirs(Path("closed/inner"));
  MakeDirs(Path("parent/child"));
  // chown -R through the shell so that every entry, the root included, belongs to nobody.
  ASSERT_EQ(RunCommand("chown -R 65534:65534 " + root.path()), 0);
  chmod(Path("full").c_str(), 0555);
  // An empty 0555 directory can still go, because removing it needs write permission on its parent
  // (the 0777 root), not on itself.
  chmod(Path("empty").c_str(), 0555);
  // closed cannot be listed, and parent is 0555, so its listable child cannot be removed from it.
  chmod(Path("closed").c_str(), 0000);
  chmod(Path("parent").c_str(), 0555);

  struct Case {
    const char* path;
    int status;
    bool removed;
  };
  for (Case c : std::vector<Case>{{"full", kMinusOneStatus, false},
                                  {"empty", 0, true},
                                  {"closed", kMinusOneStatus, false},
                                  {"parent/child", kMinusOneStatus, false}}) {
    SCOPED_TRACE(c.path);
    // Each removal runs in its own nobody child; a failure shows as kMinusOneStatus.
    EXPECT_EQ(RunAsNobody([&] { return ensure_remove_recursive(Path(c.path).c_str()); }), c.status);
    EXPECT_EQ(Exists(Path(c.path)), !c.removed);
  }
  EXPECT_TRUE(Exists(Path("full/entry")));
  const char* not_dir = "ensure_remove_recursive: path is not a directory: %s, rv: %d, err: %d";
  // full logs only its entry's failure; closed logs rv 0 and parent/child logs rv -1, both with
  // EACCES.
  EXPECT_THAT(LogLines(),
              ElementsAre(Line("ensure_remove: failed to remove file: %s, rv: %d, err: %d",
                               Path("full/entry"), -1, EACCES),
                          Line(not_dir, Path("closed"), 0, EACCES),
                          Line(not_dir, Path("parent/child"), -1, EACCES)));
}

TEST_F(FileOpsTest, EnsureRemoveRecursiveFailsOnAnEntryPathOverTheBound) {
  // A parent of 1021 bytes leaves room for "/x"; one of 1022 does not, and
  // the cut path would be the parent itself.
  std::string fits = MakeDirOfLength(Path("fits"), kPathBufferSize - 3);
  WriteFile(fits + "/x", "x");
  // A parent one byte shorter is removed together with its entry.
  EXPECT_EQ(ensure_remove_recursive(Path("fits").c_str()), 0);
  EXPECT_FALSE(Exists(Path("fits")));

  std::string too_long = MakeDirOfLength(Path("long"), kPathBufferSize - 2);
  WriteFile(too_long + "/x", "x");
  // The overlong entry makes the whole call fail, and the entry is left in place.
  EXPECT_EQ(ensure_remove_recursive(Path("long").c_str()), -1);
  EXPECT_EQ(ReadFile(too_long + "/x"), "x");
  EXPECT_THAT(LogLines(),
              ElementsAre("ensure_remove_recursive: path too long: " + too_long + "/x"));
}

// --- rename_file

TEST_F(FileOpsTest, RenameFileMovesIntoNewParentsAndReplacesAFile) {
  WriteFile(Path("one"), "1", 0640);
  WriteFile(Path("two"), "2");
  WriteFile(Path("old"), "old", 0444);

  // The destination goes through a writable buffer because rename_file takes a char*; its missing
  // parents x and x/y are created first.
  std::vector<char> nested = Buffer(Path("x/y/z"));
  EXPECT_EQ(rename_file(Path("one").c_str(), nested.data(), false), OK);
  EXPECT_EQ(std::string(nested.data()), Path("x/y/z"));
  EXPECT_EQ(ReadFile(Path("x/y/z")), "1");
  // Renaming keeps the file's 0640.
  EXPECT_EQ(Mode(Path("x/y/z")), S_IFREG | 0640);
  EXPECT_FALSE(Exists(Path("one")));

  // With the type check on, a regular file moves over an existing read-only file.
  EXPECT_EQ(rename_file(Path("two").c_str(), Buffer(Path("old")).data(), true), OK);
  EXPECT_EQ(ReadFile(Path("old")), "2");
  EXPECT_FALSE(Exists(Path("two")));
  EXPECT_THAT(LogLines(), IsEmpty());
}

TEST_F(FileOpsTest, RenameFileMovesDirectoriesWithALogLine) {
  for (bool check_type : {false, true}) {
    SCOPED_TRACE(check_type);
    WriteFile(Path("dir/entry"), "x");
    // A directory is moved whether or not the type check is asked for, and each move logs the
    // directory line.
    EXPECT_EQ(rename_file(Path("dir").c_str(), Buffer(Path("moved/dir")).data(), check_type), OK);
    EXPECT_EQ(ReadFile(Path("moved/dir/entry")), "x");
    EXPECT_FALSE(Exists(Path("dir")));
    // The moved tree is removed so the second pass starts from the same state.
    testing_support::RemoveTree(Path("moved"));
  }
  EXPECT_THAT(LogLines(), ElementsAre("rename_file: proceeding to rename the directory",
                                      "rename_file: proceeding to rename the directory"));
}

TEST_F(FileOpsTest, RenameFileChecksTheTypeOnlyWhenAsked) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  // With the check on, a FIFO is refused with ERR_FILE_OPERATION and nothing moves.
  EXPECT_EQ(rename_file(Path("fifo").c_str(), Buffer(Path("dst")).data(), true),
            ERR_FILE_OPERATION);
  EXPECT_TRUE(Exists(Path("fifo")));
  EXPECT_FALSE(Exists(Path("dst")));

  // Without the check, the FIFO is renamed, and the move logs the same directory line.
  EXPECT_EQ(rename_file(Path("fifo").c_str(), Buffer(Path("dst")).data(), false), OK);
  EXPECT_TRUE(S_ISFIFO(Mode(Path("dst"))));

  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  // The errno of this line is whatever the last call left behind.
  EXPECT_THAT(lines[0],
              StartsWith("rename_file: path present, but not a file: " + Path("fifo") + ", err: "));
  EXPECT_EQ(lines[1], "rename_file: proceeding to rename the directory");
}

TEST_F(FileOpsTest, RenameFileFailures) {
  WriteFile(Path("src"), "keep");
  WriteFile(Path("full/entry"), "x");
  WriteFile(Path("plain"), "x");
  MakeDirs(Path("dir"));

  EXPECT_EQ(rename_file(Path("missing").c_str(), Buffer(Path("dst")).data(), false), ERR_READ);
  // A non-empty directory in the way cannot be removed, so the rename fails with ERR_WRITE and two
  // lines are logged.
  EXPECT_EQ(rename_file(Path("src").c_str(), Buffer(Path("full")).data(), false), ERR_WRITE);
  // The destination's parent would lie below a regular file, so ensure_parent_dir fails with
  // ENOTDIR.
  EXPECT_EQ(rename_file(Path("src").c_str(), Buffer(Path("plain/sub/below")).data(), false),
            ERR_WRITE);
  // The parent dir/sub is made inside the source, then renaming a directory into itself fails with
  // EINVAL.
  EXPECT_EQ(rename_file(Path("dir").c_str(), Buffer(Path("dir/sub/inside")).data(), false),
            ERR_WRITE);

  // None of the failures lost the source or the entries in the way.
  EXPECT_EQ(ReadFile(Path("src")), "keep");
  EXPECT_TRUE(Exists(Path("full/entry")));
  EXPECT_THAT(
      LogLines(),
      ElementsAre("rename_file: failed to read file status info: " + Path("missing") +
                      ", err: " + std::to_string(ENOENT),
                  Line("ensure_remove: failed to remove file: %s, rv: %d, err: %d", Path("full"),
                       -1, ENOTEMPTY),
                  "rename_file: destination file exists and could not be removed: " + Path("full"),
                  "ensure_parent_dir: failed to create directory: " + Path("plain/sub") +
                      ", err: " + std::to_string(ENOTDIR),
                  "rename_file: proceeding to rename the directory",
                  "rename_file: failed to rename file - src: " + Path("dir") +
                      ", dst:" + Path("dir/sub/inside") + ", err: " + std::to_string(EINVAL)));
}

// --- ensure_copy_symlink

TEST_F(FileOpsTest, EnsureCopySymlinkKeepsTheTargetText) {
  WriteFile(Path("file"), "x");
  MakeDirs(Path("dir"));
  // Relative, upward, absolute and dangling targets, plus one of kPathBufferSize bytes, all copied
  // as text without being resolved.
  const std::vector<std::string> targets = {
      "file", "dir", "nowhere", "../relative/up", Path("file"), std::string(kPathBufferSize, 't')};
  for (size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i].substr(0, 40));
    std::string link = Path("link" + std::to_string(i));
    std::string copy = Path("copy" + std::to_string(i));
    ASSERT_EQ(symlink(targets[i].c_str(), link.c_str()), 0);
    EXPECT_EQ(ensure_copy_symlink(link.c_str(), copy.c_str()), OK);
    // Zeroed and read with one byte to spare, so readlink's unterminated result ends in a NUL.
    char target[2 * kPathBufferSize] = {};
    ASSERT_GT(readlink(copy.c_str(), target, sizeof(target) - 1), 0);
    EXPECT_EQ(target, targets[i]);
  }
  EXPECT_THAT(LogLines(), IsEmpty());
}

TEST_F(FileOpsTest, EnsureCopySymlinkFailuresReturnReadError) {
  WriteFile(Path("file"), "x");
  ASSERT_EQ(symlink("nowhere", Path("link").c_str()), 0);
  // A missing path fails with ENOENT and a regular file with EINVAL at readlink; an existing
  // destination fails with EEXIST at symlink and is left untouched.
  EXPECT_EQ(ensure_copy_symlink(Path("missing").c_str(), Path("a").c_str()), ERR_READ);
  EXPECT_EQ(ensure_copy_symlink(Path("file").c_str(), Path("b").c_str()), ERR_READ);
  EXPECT_EQ(ensure_copy_symlink(Path("link").c_str(), Path("file").c_str()), ERR_READ);
  EXPECT_EQ(ReadFile(Path("file")), "x");
  EXPECT_THAT(LogLines(),
              ElementsAre("ensure_copy_symlink: failed to read the link: " + Path("missing") +
                              ", err: " + std::to_string(ENOENT),
                          "ensure_copy_symlink: failed to read the link: " + Path("file") +
                              ", err: " + std::to_string(EINVAL),
                          "ensure_copy_symlink: failed to create the new link: " + Path("file") +
                              ", target: nowhere err: " + std::to_string(EEXIST)));
}

}  // namespace
