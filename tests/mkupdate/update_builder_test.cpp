// SPDX-License-Identifier: MIT
// Update archives from trees made in the test: the manifests they carry,
// what the real updater makes of them, the refusals, and determinism.
#include "tools/mkupdate/update_builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/kab.h"
#include "tests/support/elf_builder.h"
#include "tests/support/test_support.h"
#include "tools/mkupdate/item_stream.h"
#include "tools/mkupdate/tree.h"

namespace {

using testing_support::Exists;
using testing_support::ListTree;
using testing_support::MakeDirs;
using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// A linear congruential generator with the multiplier 1103515245 and increment 12345. It wraps
// modulo 2^32 because seed is unsigned, and each byte is bits 16 to 23 of the state. The same seed
// always gives the same text, so built trees and archives are repeatable.
std::string RandomText(size_t size, unsigned seed) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245 + 12345;
    text[i] = static_cast<char>(seed >> 16);
  }
  return text;
}

// One item of an archive, decompressed; "" with a failure when missing.
std::string ItemText(const std::string& archive_path, const std::string& name,
                     uint32_t* flags = nullptr) {
  // Opens the archive, copies the item's stored bytes, closes the archive, and then decompresses
  // the copy. flags is written only when the item is found.
  KabArchive* archive = kab_open(archive_path.c_str());
  if (!archive) {
    ADD_FAILURE() << "cannot open " << archive_path;
    return "";
  }
  std::vector<unsigned char> data, text;
  if (const KabItem* item = kab_find_item(archive, name.c_str())) {
    // length is the stored size. Zero-length items skip kab_read, and a nonzero read must return
    // the full length.
    data.resize(item->length);
    if (item->length > 0) {
      EXPECT_EQ(kab_read(archive, item, 0, reinterpret_cast<char*>(data.data()),
                         static_cast<int32_t>(item->length)),
                static_cast<int>(item->length));
    }
    if (flags) *flags = item->flags;
  } else {
    ADD_FAILURE() << "no item " << name;
  }
  kab_close(archive);
  EXPECT_TRUE(mkupdate::Decompress(data, &text)) << name;
  return std::string(text.begin(), text.end());
}

class UpdateBuilderTest : public ::testing::Test {
 public:
  // Points verification at the real updater built with the tests. Tests that set verify to false
  // skip it.
  UpdateBuilderTest() { options_.updater_path = ZAV_UPDATER_PATH; }

  // Old and New give a tree root when p is empty and a path inside it otherwise, because Sub adds
  // the slash only for a nonempty p.
  std::string Old(const std::string& p = "") const { return dir_ / ("old" + Sub(p)); }
  std::string New(const std::string& p = "") const { return dir_ / ("new" + Sub(p)); }
  std::string Archive() const { return dir_ / "out/update.kab"; }
  static std::string Sub(const std::string& p) { return p.empty() ? "" : "/" + p; }

 protected:
  // An installation with a bit of everything a partial update changes.
  void MakeOldAndNew() {
    // rebuilt keeps the 60000 random bytes except for 10 overwritten at offset 20000 and 29
    // inserted at 40000. It stays close enough to program for a patch to win.
    const std::string program = RandomText(60000, 1);
    std::string rebuilt = program;
    rebuilt.replace(20000, 10, "0123456789");
    rebuilt.insert(40000, "a few new bytes in the middle");
    WriteFile(Old("bin/app"), program, 0755);
    WriteFile(New("bin/app"), rebuilt, 0755);
    // same.txt never appears in a manifest. small.txt changes but is added whole. mode.sh keeps
    // its bytes but changes mode, so it is added too. gone/ and obsolete.dat exist only in the old
    // tree.
    WriteFile(Old("same.txt"), "unchanged\n");
    WriteFile(New("same.txt"), "unchanged\n");
    WriteFile(Old("small.txt"), "old text\n");
    WriteFile(New("small.txt"), "new text, not worth a patch\n");
    WriteFile(Old("mode.sh"), "echo hi\n", 0644);
    WriteFile(New("mode.sh"), "echo hi\n", 0755);
    WriteFile(Old("gone/deeper/file"), "x");
    WriteFile(Old("gone/file"), "y");
    WriteFile(Old("obsolete.dat"), "z");
    WriteFile(New("lib/new.so"), RandomText(5000, 2), 0600);
    WriteFile(Old("precomplete"), "remove \"bin/app\"\n");
    WriteFile(New("precomplete"), "remove \"bin/app\"\nremove \"lib/new.so\"\n");
    // The archive's directory has to exist beforehand.
    MakeDirs(dir_ / "out");
  }

  TempDir dir_;
  mkupdate::BuildOptions options_;
};

// Expected order: file removals, then patches, then additions, each sorted by path. Directory
// removals come last, deepest first, with a trailing slash.
TEST_F(UpdateBuilderTest, PartialManifestListsRemovalsChangesAndDirectoriesInOrder) {
  MakeOldAndNew();
  options_.verify = false;
  const mkupdate::BuildResult result =
      mkupdate::BuildPartialUpdate(Old(), New(), Archive(), options_);
  ASSERT_TRUE(result.ok) << result.error;
  const std::string body =
      "remove \"gone/deeper/file\"\n"
      "remove \"gone/file\"\n"
      "remove \"obsolete.dat\"\n"
      "patch \"bin/app.patch\" \"bin/app\"\n"
      "add \"lib/new.so\"\n"
      "add \"mode.sh\"\n"
      "add \"precomplete\"\n"
      "add \"small.txt\"\n"
      "rmdir \"gone/deeper/\"\n"
      "rmdir \"gone/\"\n";
  // updatev2.manifest is update.manifest preceded by the type line.
  EXPECT_EQ(ItemText(Archive(), "updatev2.manifest"), "type \"partial\"\n" + body);
  EXPECT_EQ(ItemText(Archive(), "update.manifest"), body);
  uint32_t flags = 0;
  // The item's flags carry the file's 0600 mode.
  EXPECT_EQ(ItemText(Archive(), "lib/new.so", &flags), ReadFile(New("lib/new.so")));
  EXPECT_EQ(flags, 0600u);
  EXPECT_EQ(ItemText(Archive(), "bin/app.patch").substr(0, 8), "ZDELTA10");
  // added counts lib/new.so, mode.sh, precomplete and small.txt. removed counts the three files,
  // and removed_dirs counts gone/deeper/ and gone/.
  EXPECT_EQ(result.summary.added, 4u);
  EXPECT_EQ(result.summary.patched, 1u);
  EXPECT_EQ(result.summary.removed, 3u);
  EXPECT_EQ(result.summary.removed_dirs, 2u);
}

TEST_F(UpdateBuilderTest, PartialUpdateAppliedByTheUpdaterGivesTheNewTree) {
  MakeOldAndNew();
  // Verification is left on here, so ok also means the updater applied the archive and the result
  // matched the new tree.
  const mkupdate::BuildResult result =
      mkupdate::BuildPartialUpdate(Old(), New(), Archive(), options_);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_TRUE(Exists(Archive()));
}

// Verification applies each archive with the real updater and compares the
// result with the new tree; the items carry the codec asked for, except that
// an xz archive keeps whichever of the three codecs is smallest per item.
TEST_F(UpdateBuilderTest, EveryCodecMakesArchivesTheUpdaterApplies) {
  MakeOldAndNew();
  struct Case {
    ItemCodec codec;
    std::string magic;
  };
  // Well-known magic numbers for bzip2, xz and zstd. The xz literal is split so that 7 is not read
  // as part of the \xFD escape. The explicit length of 6 keeps the trailing zero byte.
  const Case cases[] = {{ItemCodec::kBzip2, "BZh"},
                        {ItemCodec::kXz, std::string("\xFD"
                                                     "7zXZ\0",
                                                     6)},
                        {ItemCodec::kZstd, "\x28\xB5\x2F\xFD"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(ItemCodecName(c.codec));
    options_.codec = c.codec;
    mkupdate::BuildResult result = mkupdate::BuildPartialUpdate(Old(), New(), Archive(), options_);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_GE(result.summary.patched, 1u);
    KabArchive* archive = kab_open(Archive().c_str());
    ASSERT_TRUE(archive);
    for (const char* name : {"bin/app.patch", "lib/new.so"}) {
      const KabItem* item = kab_find_item(archive, name);
      ASSERT_TRUE(item) << name;
      std::string head(6, '\0');
      ASSERT_EQ(kab_read(archive, item, 0, head.data(), static_cast<int32_t>(head.size())), 6);
      // For xz, any of the three magics passes. Otherwise only the requested one passes, picked by
      // comparing the case's address.
      const bool any_codec = c.codec == ItemCodec::kXz;
      bool matches = false;
      for (const Case& other : cases) {
        if ((any_codec || &other == &c) && head.starts_with(other.magic)) matches = true;
      }
      EXPECT_TRUE(matches) << name;
    }
    kab_close(archive);
    // A complete update with the same codec must build and verify too. It reuses the same archive
    // path.
    result = mkupdate::BuildCompleteUpdate(New(), Archive(), options_);
    ASSERT_TRUE(result.ok) << result.error;
  }
}

// An x86-64 program patched in an xz or zstd archive takes the projected
// ZDELTX10 form where that is smaller, and the updater (verification)
// applies it; bzip2 archives keep ZDELTA10 for older updaters.
TEST_F(UpdateBuilderTest, ProgramsTakeTheProjectedFormInXzAndZstdArchives) {
  MakeOldAndNew();
  // Two x86-64 programs from the ELF fixture builder, with the same first argument and different
  // second arguments.
  const elf_fixture::Bytes old_tool = elf_fixture::ProgramOfCalls(4000, 0);
  const elf_fixture::Bytes new_tool = elf_fixture::ProgramOfCalls(4000, 40);
  WriteFile(Old("bin/tool"), std::string(old_tool.begin(), old_tool.end()), 0755);
  WriteFile(New("bin/tool"), std::string(new_tool.begin(), new_tool.end()), 0755);
  const std::pair<ItemCodec, const char*> cases[] = {{ItemCodec::kXz, "ZDELTX10"},
                                                     {ItemCodec::kZstd, "ZDELTX10"},
                                                     {ItemCodec::kBzip2, "ZDELTA10"}};
  for (const auto& [codec, tag] : cases) {
    SCOPED_TRACE(ItemCodecName(codec));
    options_.codec = codec;
    const mkupdate::BuildResult result =
        mkupdate::BuildPartialUpdate(Old(), New(), Archive(), options_);
    ASSERT_TRUE(result.ok) << result.error;  // verified with the updater
    // A patch item's first 8 bytes are its format tag.
    EXPECT_EQ(ItemText(Archive(), "bin/tool.patch").substr(0, 8), tag);
  }
}

TEST_F(UpdateBuilderTest, CompleteUpdateAddsEverythingAfterTheTypeLine) {
  // Directories such as d are not listed on their own. Additions are sorted, and a's 0640 mode
  // travels in its item flags.
  WriteFile(New("precomplete"), "remove \"a\"\n");
  WriteFile(New("a"), "alpha", 0640);
  WriteFile(New("d/b"), RandomText(3000, 3), 0755);
  MakeDirs(dir_ / "out");
  const mkupdate::BuildResult result = mkupdate::BuildCompleteUpdate(New(), Archive(), options_);
  ASSERT_TRUE(result.ok) << result.error;  // verified with the updater
  const std::string body = "add \"a\"\nadd \"d/b\"\nadd \"precomplete\"\n";
  EXPECT_EQ(ItemText(Archive(), "updatev2.manifest"), "type \"complete\"\n" + body);
  EXPECT_EQ(ItemText(Archive(), "update.manifest"), body);
  uint32_t flags = 0;
  EXPECT_EQ(ItemText(Archive(), "a", &flags), "alpha");
  EXPECT_EQ(flags, 0640u);
}

TEST_F(UpdateBuilderTest, CompleteUpdateNeedsAPrecompleteFile) {
  WriteFile(New("a"), "alpha");
  MakeDirs(dir_ / "out");
  const mkupdate::BuildResult result = mkupdate::BuildCompleteUpdate(New(), Archive(), options_);
  EXPECT_FALSE(result.ok);
  // The message names the missing file and the command that makes it, and no archive is left.
  EXPECT_EQ(result.error, New() +
                              "/precomplete is missing: a complete update needs it (make it with "
                              "'mkupdate precomplete " +
                              New() + "')");
  EXPECT_FALSE(Exists(Archive()));
}

TEST_F(UpdateBuilderTest, VerificationFailureLeavesNoArchive) {
  MakeOldAndNew();
  // /bin/false always fails, so verification fails. rfind with position 0 tests that the error
  // starts with the prefix. An empty out directory means no temporary or final file remains.
  options_.updater_path = "/bin/false";
  const mkupdate::BuildResult result =
      mkupdate::BuildPartialUpdate(Old(), New(), Archive(), options_);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error.rfind("verification failed: the updater /bin/false", 0), 0u)
      << result.error;
  EXPECT_EQ(ListTree(dir_ / "out"), std::vector<std::string>{});
}

TEST_F(UpdateBuilderTest, IdenticalTreesGiveNoArchive) {
  WriteFile(Old("a"), "same");
  WriteFile(New("a"), "same");
  MakeDirs(dir_ / "out");
  const mkupdate::BuildResult result =
      mkupdate::BuildPartialUpdate(Old(), New(), Archive(), options_);
  EXPECT_FALSE(result.ok);
  // A partial update of identical trees fails with this message and writes nothing.
  EXPECT_EQ(result.error, "nothing to update: " + New() + " holds the same files as " + Old());
  EXPECT_EQ(ListTree(dir_ / "out"), std::vector<std::string>{});
}

TEST_F(UpdateBuilderTest, SameBytesWhateverTheThreadCount) {
  MakeOldAndNew();
  // Five extra 20000-byte files give the threads separate work. The archives built with 1, 2 and 4
  // threads must be byte for byte equal.
  for (int i = 0; i < 5; ++i) WriteFile(New("many/f" + std::to_string(i)), RandomText(20000, i));
  options_.verify = false;
  std::vector<std::string> archives;
  for (unsigned threads : {1u, 2u, 4u}) {
    options_.threads = threads;
    ASSERT_TRUE(mkupdate::BuildPartialUpdate(Old(), New(), Archive(), options_).ok);
    archives.push_back(ReadFile(Archive()));
  }
  EXPECT_EQ(archives[0], archives[1]);
  EXPECT_EQ(archives[0], archives[2]);
}

// name labels the trace, make creates the offending entry in the fixture's trees, entry is its
// relative path as the message shows it, and reason is the text after it.
struct RefusalCase {
  const char* name;
  std::function<void(const UpdateBuilderTest&)> make;
  std::string entry;
  std::string reason;
};

TEST_F(UpdateBuilderTest, EntriesTheManifestCannotExpressAreRefusedOrLeftOut) {
  // The generic lambdas bind to a const fixture, so they may call only const members such as New.
  const std::vector<RefusalCase> cases = {
      {"absolute_link", [](auto& t) { symlink("/usr/lib/x", t.New("link").c_str()); }, "link",
       "link target is absolute"},
      // The directories that held only the link are not made either.
      {"link_out_of_the_tree",
       [](auto& t) {
         MakeDirs(t.New("deep/er"));
         // From deep/er, the three ../ steps climb one level above the tree root.
         symlink("../../../x", t.New("deep/er/link").c_str());
       },
       "deep/er/link", "link target leads out of the tree"},
      {"link_target_with_quote", [](auto& t) { symlink("a\"b", t.New("link").c_str()); }, "link",
       "link target contains a double quote"},
      {"fifo", [](auto& t) { mkfifo(t.New("pipe").c_str(), 0644); }, "pipe",
       "device, pipe or socket"},
      {"quote", [](auto& t) { WriteFile(t.New("say\"hi\""), "q"); }, "say\"hi\"",
       "name contains a double quote"},
      {"newline", [](auto& t) { WriteFile(t.New("two\nlines"), "n"); }, "two\nlines",
       "name contains a line break"},
      {"dots", [](auto& t) { WriteFile(t.New("d/a..b"), "d"); }, "d/a..b",
       "name contains two dots in a row"},
      {"manifest_name", [](auto& t) { WriteFile(t.New("update.manifest"), "m"); },
       "update.manifest", "name is taken by the manifest item"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The trees are rebuilt for each case. keep changes from k to k2, so there is still something
    // to update once the bad entry is left out.
    testing_support::RemoveTree(Old());
    testing_support::RemoveTree(New());
    MakeDirs(Old());
    MakeDirs(dir_ / "out");
    WriteFile(Old("keep"), "k");
    WriteFile(New("keep"), "k2");
    c.make(*this);

    // Refused: the exact error and no archive. Left out: exactly one warning and an archive, which
    // is then deleted before the next case.
    options_.skip_unsupported = false;
    mkupdate::BuildResult refused = mkupdate::BuildPartialUpdate(Old(), New(), Archive(), options_);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "unsupported: " + c.entry + ": " + c.reason);
    EXPECT_FALSE(Exists(Archive()));

    // Left out, the rest of the update is still made and verified.
    options_.skip_unsupported = true;
    mkupdate::BuildResult skipped = mkupdate::BuildPartialUpdate(Old(), New(), Archive(), options_);
    EXPECT_TRUE(skipped.ok) << skipped.error;
    EXPECT_EQ(skipped.warnings,
              std::vector<std::string>{"warning: leaving out " + c.entry + ": " + c.reason});
    EXPECT_TRUE(Exists(Archive()));
    unlink(Archive().c_str());
  }
}

// Links, empty directories and every type change, built as partial and as
// complete updates and verified by the real updater (which compares links'
// targets and empty directories too).
TEST_F(UpdateBuilderTest, LinksEmptyDirectoriesAndTypeChangesAreExpressed) {
  // The old tree holds a versioned library link, a dangling link, entries whose type changes, an
  // empty directory that becomes a file, and an empty directory kept in both trees.
  WriteFile(Old("lib/libx.so.1.0"), "x1");
  ASSERT_EQ(symlink("libx.so.1.0", Old("lib/libx.so.1").c_str()), 0);
  ASSERT_EQ(symlink("gone", Old("lib/retarget").c_str()), 0);
  WriteFile(Old("file-to-dir"), "f");
  WriteFile(Old("file-to-link"), "f");
  ASSERT_EQ(symlink("lib", Old("link-to-file").c_str()), 0);
  WriteFile(Old("dir-to-file/a"), "a");
  WriteFile(Old("dir-to-link/sub/b"), "b");
  MakeDirs(Old("empty-to-file"));
  MakeDirs(Old("kept-empty"));

  WriteFile(New("lib/libx.so.1.1"), "x2");
  ASSERT_EQ(symlink("libx.so.1.1", New("lib/libx.so.1").c_str()), 0);
  ASSERT_EQ(symlink("libx.so.1", New("lib/retarget").c_str()), 0);
  WriteFile(New("file-to-dir/inner"), "i");
  ASSERT_EQ(symlink("lib/libx.so.1", New("file-to-link").c_str()), 0);
  WriteFile(New("link-to-file"), "l");
  WriteFile(New("dir-to-file"), "d");
  ASSERT_EQ(symlink(".", New("dir-to-link").c_str()), 0);
  WriteFile(New("empty-to-file"), "e");
  MakeDirs(New("kept-empty"));
  MakeDirs(New("share/new-empty/deeper"));
  ASSERT_EQ(symlink("../../lib/libx.so.1", New("share/new-empty/lib").c_str()), 0);
  MakeDirs(dir_ / "out");

  mkupdate::BuildResult result = mkupdate::BuildPartialUpdate(Old(), New(), Archive(), options_);
  ASSERT_TRUE(result.ok) << result.error;
  // Only file-to-dir is removed first, among the type changes. Every new or retargeted link gets
  // add-link with its target text. add-dir appears only for share/new-empty/deeper, because
  // share/new-empty holds a link and kept-empty already exists.
  EXPECT_EQ(ItemText(Archive(), "update.manifest"),
            "remove \"file-to-dir\"\n"
            "remove \"lib/libx.so.1.0\"\n"
            "add-dir \"share/new-empty/deeper/\"\n"
            "add \"dir-to-file\"\n"
            "add \"empty-to-file\"\n"
            "add \"file-to-dir/inner\"\n"
            "add \"lib/libx.so.1.1\"\n"
            "add \"link-to-file\"\n"
            "add-link \"dir-to-link\" \".\"\n"
            "add-link \"file-to-link\" \"lib/libx.so.1\"\n"
            "add-link \"lib/libx.so.1\" \"libx.so.1.1\"\n"
            "add-link \"lib/retarget\" \"libx.so.1\"\n"
            "add-link \"share/new-empty/lib\" \"../../lib/libx.so.1\"\n");
  // links counts the five add-link lines; added_dirs counts the one add-dir.
  EXPECT_EQ(result.summary.links, 5u);
  EXPECT_EQ(result.summary.added_dirs, 1u);

  // The complete build needs a precomplete. Its manifest must also recreate kept-empty, which the
  // partial update left alone.
  ASSERT_TRUE(mkupdate::WritePrecomplete(New(), options_).ok);
  result = mkupdate::BuildCompleteUpdate(New(), Archive(), options_);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_NE(ItemText(Archive(), "update.manifest").find("add-dir \"kept-empty/\"\n"),
            std::string::npos);
}

TEST_F(UpdateBuilderTest, PrecompleteRemovesFilesThenTheirDirectoriesDeepestFirst) {
  WriteFile(New("b.txt"), "b");
  WriteFile(New("a/z"), "z");
  WriteFile(New("a/sub/y"), "y");
  MakeDirs(New("a/empty"));
  symlink("b.txt", New("link").c_str());
  const mkupdate::BuildResult result = mkupdate::WritePrecomplete(New(), options_);
  ASSERT_TRUE(result.ok) << result.error;
  // Entries follow path order, and each directory's rmdir follows its contents. Links are removed
  // like files, and the list includes precomplete itself.
  EXPECT_EQ(ReadFile(New("precomplete")),
            "rmdir \"a/empty/\"\n"
            "remove \"a/sub/y\"\n"
            "rmdir \"a/sub/\"\n"
            "remove \"a/z\"\n"
            "rmdir \"a/\"\n"
            "remove \"b.txt\"\n"
            "remove \"link\"\n"
            "remove \"precomplete\"\n");
}

// Trees copied from an installation carry what the updater keeps there; an
// update naming it would fail on every installation.
TEST_F(UpdateBuilderTest, TheUpdaterStateOfAnInstalledTreeIsLeftOut) {
  MakeOldAndNew();
  // .zav- entries at the top of either tree are left out of the manifest. The same name below the
  // top, sub/.zav-journal, is an ordinary file and is added.
  for (const std::string& root : {Old(), New()}) {
    WriteFile(root + "/.zav-previous/files/small.txt", "older text\n");
    WriteFile(root + "/.zav-previous/record", "zav-previous 1\n");
    WriteFile(root + "/.zav-journal", "journal");
  }
  WriteFile(New(".zav-replacing"), "");
  WriteFile(New("sub/.zav-journal"), "an ordinary file below the top");
  const mkupdate::BuildResult partial =
      mkupdate::BuildPartialUpdate(Old(), New(), Archive(), options_);
  ASSERT_TRUE(partial.ok) << partial.error;
  const std::string manifest = ItemText(Archive(), "updatev2.manifest");
  EXPECT_EQ(manifest.find("\".zav-"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("add \"sub/.zav-journal\""), std::string::npos) << manifest;

  // WritePrecomplete leaves the top-level .zav- entries out as well.
  const mkupdate::BuildResult precomplete = mkupdate::WritePrecomplete(New(), options_);
  ASSERT_TRUE(precomplete.ok) << precomplete.error;
  EXPECT_EQ(ReadFile(New("precomplete")).find("\".zav-"), std::string::npos);
}

TEST_F(UpdateBuilderTest, PrecompleteRefusesNamesItCannotWrite) {
  WriteFile(New("bad\"name"), "b");
  // A name with a double quote is refused, and no precomplete file is written.
  const mkupdate::BuildResult result = mkupdate::WritePrecomplete(New(), options_);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "unsupported: bad\"name: name contains a double quote");
  EXPECT_FALSE(Exists(New("precomplete")));
}

TEST_F(UpdateBuilderTest, UnwritableArchiveDirectoryFailsWithoutLeftovers) {
  MakeOldAndNew();
  // The trees stay readable and traversable, but out becomes read-only (0555). The build runs as
  // nobody, since root would be allowed to write anyway.
  chmod(dir_.path().c_str(), 0755);
  chmod(Old().c_str(), 0755);
  chmod(New().c_str(), 0755);
  chmod((dir_ / "out").c_str(), 0555);
  options_.verify = false;
  const int status = testing_support::RunAsNobody([&] {
    const mkupdate::BuildResult result =
        mkupdate::BuildPartialUpdate(Old(), New(), Archive(), options_);
    // 0 means the expected error, 1 an unexpected success, and 2 a different error.
    return result.ok ? 1
                     : (result.error.find("cannot create a temporary file beside") == 0 ? 0 : 2);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ListTree(dir_ / "out"), std::vector<std::string>{});
}

}  // namespace
