// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/kab.h"
#include "tests/archive/archive_fixtures.h"
#include "tests/support/test_support.h"
#include "tools/kab/dump.h"

using archive_fixtures::BuildArchive;
using archive_fixtures::ScopedChdir;
using archive_fixtures::ScopedUmask;
using test_formats::ArchiveItem;
using test_formats::Be32;
using test_formats::Be64;
using test_formats::HeaderArchive;
using test_formats::IndexEntry;
using test_formats::InfoBlock;
using test_formats::PlainArchive;
using testing_support::Exists;
using testing_support::ListTree;
using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// ProductInfo holds non-const char pointers, hence the casts. The given strings must outlive the
// returned value.
ProductInfo Info(const char* channel, const char* version) {
  return ProductInfo{const_cast<char*>(channel), const_cast<char*>(version)};
}

class KabWriterTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(KabWriterTest, OneTenByteFileMakesTheSmallestArchive) {
  // Building inside dir_ stores the item under the relative name "a".
  ScopedChdir in_dir(dir_.path());
  WriteFile("a", "0123456789", 0640);
  char name[] = "a";
  char* paths[] = {name};
  ProductInfo info = Info("release", "1.0");
  ASSERT_EQ(kab_build("out.kab", 1, paths, &info), 0);

  // Layout: the 24-byte header (index at 138, total 156, 0 signatures, 1 block), the 104-byte
  // product block at 24..127, the 10 data bytes at 128..137, then the index. The index is 4 bytes
  // holding 14, then the 14-byte entry (13 + the 1-byte name) for offset 128, length 10, mode
  // 0640. 24 + 104 + 10 + 4 + 14 = 156.
  std::string expected = "KAB1" + Be32(138) + Be64(156) + Be32(0) + Be32(1) +
                         InfoBlock("release", "1.0") + "0123456789" + Be32(14) +
                         IndexEntry(128, 10, 0640, "a");
  ASSERT_EQ(expected.size(), 156u);
  EXPECT_EQ(ReadFile("out.kab"), expected);
}

TEST_F(KabWriterTest, NoFilesLeavesNoArchive) {
  std::string out = dir_ / "out.kab";
  ProductInfo info = Info("release", "1.0");
  // With no files the build fails and creates nothing in the directory.
  EXPECT_EQ(kab_build(out.c_str(), 0, nullptr, &info), -1);
  EXPECT_EQ(ListTree(dir_.path()), std::vector<std::string>{});
}

TEST_F(KabWriterTest, MissingFileIsReportedAndAnExistingArchiveSurvives) {
  std::string out = dir_ / "out.kab";
  WriteFile(out, "previous archive");
  WriteFile(dir_ / "present", "data");
  std::string present = dir_ / "present";
  std::string missing = dir_ / "missing";
  char* paths[] = {present.data(), missing.data()};
  ProductInfo info = Info("release", "1.0");
  testing::internal::CaptureStderr();
  // The second file is missing, so the whole build fails after "present" was already readable.
  EXPECT_EQ(kab_build(out.c_str(), 2, paths, &info), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: file not found: " + missing + "\n");
  // The earlier archive keeps its content, and no partial file sits beside it.
  EXPECT_EQ(ReadFile(out), "previous archive");
  EXPECT_EQ(ListTree(dir_.path()), (std::vector<std::string>{"out.kab", "present"}));
}

TEST_F(KabWriterTest, UncreatableDestinationIsReported) {
  std::string out = dir_ / "no-such-dir/out.kab";
  WriteFile(dir_ / "f", "data");
  std::string f = dir_ / "f";
  char* paths[] = {f.data()};
  ProductInfo info = Info("release", "1.0");
  testing::internal::CaptureStderr();
  EXPECT_EQ(kab_build(out.c_str(), 1, paths, &info), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: could not create target file: " + out + "\n");
}

// An existing destination gets the archive as a truncating open would give
// it: through a link (which stays), into the file it names, keeping that
// file's mode and owner; a failure still leaves everything as it was.
TEST_F(KabWriterTest, ExistingDestinationIsWrittenThroughItsLinkKeepingItsMode) {
  struct Case {
    const char* name;
    bool link;           // the destination is a link to "real/archive.kab"
    bool target_exists;  // else the link dangles (or nothing is there)
    mode_t mode;         // of the existing target
  };
  const std::vector<Case> cases = {
      {"link to an existing file", true, true, 0600},
      {"link that dangles", true, false, 0},
      {"plain file", false, true, 0640},
  };
  std::string item = dir_ / "item";
  WriteFile(item, "payload");
  std::string missing = dir_ / "missing";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    std::string real = root / "real/archive.kab";
    std::string destination = c.link ? root / "out.kab" : real;
    testing_support::MakeDirs(root / "real");
    if (c.target_exists) {
      WriteFile(real, "previous archive", c.mode);
      // Changing the owner needs the privilege to do so. The later owner check shows that the
      // build keeps this owner.
      ASSERT_EQ(chown(real.c_str(), 65534, 65534), 0);
    }
    // Relative, as links usually are: resolved against the link's directory.
    if (c.link) {
      // The link target is relative, so it resolves against root, not the working directory.
      ASSERT_EQ(symlink("real/archive.kab", destination.c_str()), 0);
    }
    ProductInfo info = Info("release", "1.0");

    char* failing[] = {item.data(), missing.data()};
    testing::internal::CaptureStderr();
    // The second item is missing, so this build fails. It must leave the target as it was, or
    // absent if it was absent.
    EXPECT_EQ(kab_build(destination.c_str(), 2, failing, &info), -1);
    // Reads the captured error text only to end the capture; its content is not checked here.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Exists(real), c.target_exists);
    if (c.target_exists) {
      EXPECT_EQ(ReadFile(real), "previous archive");
    }
    EXPECT_EQ(ListTree(root / "real"), c.target_exists ? std::vector<std::string>{"archive.kab"}
                                                       : std::vector<std::string>{});

    char* paths[] = {item.data()};
    // With only the existing item, the same destination now builds.
    ASSERT_EQ(kab_build(destination.c_str(), 1, paths, &info), 0);
    if (c.link) {
      // The archive was written through the link, which stays a link and was not replaced by a
      // file.
      EXPECT_TRUE(S_ISLNK(Mode(destination)));
    }
    EXPECT_EQ(ReadFile(real).substr(0, 4), "KAB1");
    struct stat status;
    ASSERT_EQ(stat(real.c_str(), &status), 0);
    if (c.target_exists) {
      // An existing target keeps its mode and owner. A new one belongs to the effective user.
      EXPECT_EQ(status.st_mode, S_IFREG | c.mode);
      EXPECT_EQ(status.st_uid, 65534u);
    } else {
      EXPECT_EQ(status.st_uid, geteuid());
    }
    // Exactly one file remains in real/, with nothing left over from either build.
    EXPECT_EQ(ListTree(root / "real"), std::vector<std::string>{"archive.kab"});
  }
}

TEST_F(KabWriterTest, ALinkCycleAtTheDestinationIsReported) {
  std::string out = dir_ / "out.kab";
  // The link points to itself, so opening the destination can never reach a file.
  ASSERT_EQ(symlink(out.c_str(), out.c_str()), 0);
  WriteFile(dir_ / "f", "data");
  std::string f = dir_ / "f";
  char* paths[] = {f.data()};
  ProductInfo info = Info("release", "1.0");
  testing::internal::CaptureStderr();
  EXPECT_EQ(kab_build(out.c_str(), 1, paths, &info), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: could not create target file: " + out + "\n");
  // The failed build leaves the self-pointing link in place.
  EXPECT_TRUE(S_ISLNK(Mode(out)));
}

TEST_F(KabWriterTest, FileWhoseLengthDiffersFromItsStatusIsRefused) {
  // Files under /proc report size 0 but read as text.
  std::string out = dir_ / "out.kab";
  char proc[] = "/proc/self/status";
  char* paths[] = {proc};
  ProductInfo info = Info("release", "1.0");
  testing::internal::CaptureStderr();
  EXPECT_EQ(kab_build(out.c_str(), 1, paths, &info), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: file changed while it was added: /proc/self/status\n");
  // A refused item leaves no archive behind.
  EXPECT_FALSE(Exists(out));
}

TEST_F(KabWriterTest, TooLongProductInformationLeavesNoArchive) {
  std::string out = dir_ / "out.kab";
  WriteFile(dir_ / "f", "data");
  std::string f = dir_ / "f";
  char* paths[] = {f.data()};
  // 64 characters is one more than the 63 the product block accepts.
  std::string channel(64, 'c');
  ProductInfo info = Info(channel.c_str(), "1.0");
  EXPECT_EQ(kab_build(out.c_str(), 1, paths, &info), -1);
  EXPECT_FALSE(Exists(out));
}

TEST_F(KabWriterTest, IndexLargerThanOneGrowthStepIsWrittenWhole) {
  // 400 entries of 13 + 24 bytes need an index of several 4096-byte steps.
  std::vector<ArchiveItem> items;
  for (int i = 0; i < 400; ++i) {
    char name[32];
    // Each name is 10 + 5 + 9 = 24 characters. The modes cycle through 0600 to 0677.
    snprintf(name, sizeof(name), "directory/file-%09d", i);
    items.push_back({name, std::to_string(i), 0600u + static_cast<uint32_t>(i % 64)});
  }
  std::string out = dir_ / "out.kab";
  BuildArchive(dir_, out, items);
  KabArchive* archive = kab_open(out.c_str());
  ASSERT_NE(archive, nullptr);
  for (const ArchiveItem& item : items) {
    const KabItem* found = kab_find_item(archive, item.name.c_str());
    ASSERT_NE(found, nullptr) << item.name;
    // The index entry's flags hold the item's mode exactly.
    EXPECT_EQ(found->flags, item.mode);
    char buf[16];
    // Contents are at most 3 characters, like "399", so 16 bytes suffice. A negative result is
    // compared as empty.
    int n = kab_read(archive, found, 0, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), item.content);
  }
  kab_close(archive);
}

struct InfoBlockCase {
  std::string channel;
  std::string version;
  bool written;
};

TEST(WriteProductInfoBlock, WritesOnlyChannelsAndVersionsThatFit) {
  // A channel holds at most 63 characters and a version at most 31; empty strings are accepted.
  const std::vector<InfoBlockCase> cases = {
      {"release", "1.0", true},
      {std::string(63, 'c'), std::string(31, 'v'), true},
      {"", "", true},
      {std::string(64, 'c'), "1.0", false},
      {"release", std::string(32, 'v'), false},
  };
  for (const InfoBlockCase& c : cases) {
    FILE* fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    IndexBuilder builder = {};
    // The block is written at the end of a 24-byte header, as in a real archive.
    builder.next_offset = 24;
    ProductInfo info = Info(c.channel.c_str(), c.version.c_str());
    EXPECT_EQ(write_product_info_block(fp, &builder, &info), c.written ? 0 : -1) << c.channel;
    // Reads back up to 200 bytes and keeps only what fread returned.
    std::string written(200, '\0');
    rewind(fp);
    written.resize(fread(written.data(), 1, written.size(), fp));
    fclose(fp);
    if (c.written) {
      EXPECT_EQ(written, InfoBlock(c.channel, c.version));
      // A written block takes 104 bytes, moving next_offset from 24 to 128. A refused one writes
      // nothing and leaves the offset unchanged.
      EXPECT_EQ(builder.next_offset, 128u);
    } else {
      EXPECT_EQ(written, "");
      EXPECT_EQ(builder.next_offset, 24u);
    }
  }
  FILE* fp = tmpfile();
  ProductInfo missing = {nullptr, const_cast<char*>("1.0")};
  // A missing channel, or no product info at all, is refused, even without a builder.
  EXPECT_EQ(write_product_info_block(fp, nullptr, &missing), -1);
  EXPECT_EQ(write_product_info_block(fp, nullptr, nullptr), -1);
  fclose(fp);
}

TEST_F(KabWriterTest, RefreshReplacesOnlyTheProductInformation) {
  std::string out = dir_ / "out.kab";
  BuildArchive(dir_, out, {{"a", "some data"}, {"b/c", "more"}}, "release", "1.0");
  std::string before = ReadFile(out);
  ProductInfo info = Info("beta", "2.0b1");
  ASSERT_EQ(refresh_product_info(out.c_str(), &info), 0);
  std::string after = ReadFile(out);
  ASSERT_EQ(after.size(), before.size());
  // Only bytes 24..127, the product block, differ; the header and everything after stay
  // byte-identical.
  EXPECT_EQ(after.substr(0, 24), before.substr(0, 24));
  EXPECT_EQ(after.substr(24, 104), InfoBlock("beta", "2.0b1"));
  EXPECT_EQ(after.substr(128), before.substr(128));

  ProductInfo read = {};
  ASSERT_EQ(read_product_info_block(out.c_str(), &read), 0);
  EXPECT_STREQ(read.channel, "beta");
  EXPECT_STREQ(read.version, "2.0b1");
  free_product_info(&read);
}

TEST_F(KabWriterTest, RefreshFindsTheBlockBehindAnotherOne) {
  // Its first field, 12, equals its own length, 4 + 4 + 4 bytes. This lets refresh step over it to
  // the product block.
  std::string other = Be32(12) + Be32(9) + "abcd";
  std::string bytes = HeaderArchive({}, {other, InfoBlock("release", "1.0")}, true, {{"a", "x"}});
  std::string path = dir_ / "two-blocks.kab";
  WriteFile(path, bytes);
  ProductInfo info = Info("nightly", "3");
  ASSERT_EQ(refresh_product_info(path.c_str(), &info), 0);
  size_t block = bytes.find(InfoBlock("release", "1.0"));
  std::string expected = bytes;
  // The expected file is the original with just the product block's 104 bytes replaced.
  expected.replace(block, 104, InfoBlock("nightly", "3"));
  EXPECT_EQ(ReadFile(path), expected);
}

struct RefusedRefresh {
  const char* name;
  std::string bytes;
  std::string message;
};

TEST_F(KabWriterTest, RefreshRefusesAndLeavesTheFileUntouched) {
  // The cases are: a signed archive, a product block whose size field says 40, only a foreign
  // block, no block area, and a 3-byte file. Each must fail with its message and leave the bytes
  // unchanged.
  const std::vector<RefusedRefresh> cases = {
      {"signed", HeaderArchive({"signature"}, {InfoBlock("release", "1.0")}, true, {{"a", "x"}}),
       "ERROR: Cannot refresh a signed KAB\n"},
      {"short block", HeaderArchive({}, {InfoBlock("release", "1.0", 40)}, true, {{"a", "x"}}),
       "ERROR: Product Information Block has an unexpected size\n"},
      {"no product block", HeaderArchive({}, {Be32(12) + Be32(9) + "abcd"}, true, {{"a", "x"}}),
       "ERROR: Could not refresh because block does not exist\n"},
      {"no blocks at all", HeaderArchive({}, {}, false, {{"a", "x"}}),
       "ERROR: Could not refresh because block does not exist\n"},
      {"not an archive", "KAB", "ERROR: Could not obtain KAB information.\n"},
  };
  for (const RefusedRefresh& c : cases) {
    std::string path = dir_ / "refused.kab";
    WriteFile(path, c.bytes);
    ProductInfo info = Info("beta", "2.0");
    testing::internal::CaptureStderr();
    EXPECT_EQ(refresh_product_info(path.c_str(), &info), -1) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.name;
    EXPECT_EQ(ReadFile(path), c.bytes) << c.name;
  }
}

TEST_F(KabWriterTest, DumpWritesEveryItemWithItsDirectoriesAndMode) {
  std::string out = dir_ / "out.kab";
  BuildArchive(dir_, out, {{"dir/sub/file", "nested", 0640}, {"top", "", 0755}});
  TempDir target;
  ScopedChdir in_target(target.path());
  // Under umask 027, the 0755 item comes out 0750. 0640 has no bits the mask removes, so it stays
  // 0640.
  ScopedUmask mask(027);
  ASSERT_EQ(kab_dump_items(out.c_str()), 0);
  EXPECT_EQ(ListTree(target.path()),
            (std::vector<std::string>{"dir/", "dir/sub/", "dir/sub/file", "top"}));
  EXPECT_EQ(ReadFile("dir/sub/file"), "nested");
  EXPECT_EQ(Mode("dir/sub/file") & 07777, 0640u);
  EXPECT_EQ(Mode("top") & 07777, 0750u);  // under the umask
  EXPECT_EQ(ReadFile("top"), "");
}

TEST_F(KabWriterTest, DumpRefusesNamesOutsideTheDirectory) {
  // A parent reference, an absolute path, and a name that climbs out through a subdirectory.
  for (const char* name : {"../x", "/tmp/zav-dump-absolute", "a/../../x"}) {
    std::string path = dir_ / "evil.kab";
    WriteFile(path, PlainArchive({{name, "data"}}));
    TempDir target;
    std::string inner = target / "inner";
    testing_support::MakeDirs(inner);
    // Dumping from inner/ lets any escape by one level show up in target.
    ScopedChdir in_target(inner);
    EXPECT_EQ(kab_dump_items(path.c_str()), -1) << name;
    // Nothing is created, not even the directories the name asks for.
    EXPECT_EQ(ListTree(target.path()), std::vector<std::string>{"inner/"}) << name;
    EXPECT_FALSE(Exists("/tmp/zav-dump-absolute"));
  }
}

TEST_F(KabWriterTest, DumpStopsAtAnItemThatCannotBeCreated) {
  // A directory where the item's file should go.
  std::string path = dir_ / "out.kab";
  WriteFile(path, PlainArchive({{"taken", "data"}}));
  TempDir target;
  testing_support::MakeDirs(target / "taken");
  ScopedChdir in_target(target.path());
  testing::internal::CaptureStderr();
  EXPECT_EQ(kab_dump_items(path.c_str()), -1);
  // The error line is followed by the item's name and the system's error text.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: could not create file in kab_test_callback()\ntaken: Is a directory\n");
}

TEST_F(KabWriterTest, DumpOfAnUnreadableArchiveFails) {
  std::string path = dir_ / "bad.kab";
  WriteFile(path, "not an archive");
  EXPECT_EQ(kab_dump_items(path.c_str()), -1);
}

TEST(CreateParentDirs, CreatesEveryAncestorAndRestoresThePath) {
  TempDir dir;
  std::string path = dir / "a/b/c/file";
  // The path buffer is modified while each level is created and must be given back unchanged.
  EXPECT_EQ(create_parent_dirs(path.data()), 0);
  EXPECT_EQ(path, dir / "a/b/c/file");
  EXPECT_EQ(ListTree(dir.path()), (std::vector<std::string>{"a/", "a/b/", "a/b/c/"}));
  char plain[] = "file";
  // A name without a slash has no parents, so nothing is created.
  EXPECT_EQ(create_parent_dirs(plain), 0);
  EXPECT_STREQ(plain, "file");
}

}  // namespace
