// SPDX-License-Identifier: MIT
#include "updater/actions/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/errors.h"
#include "tests/actions/actions_fixture.h"
#include "updater/actions.h"
#include "updater/actions/precomplete.h"

namespace {

using testing_support::WriteFile;

// "Class path" (or "Class test -> item -> path") for each action of the list.
std::vector<std::string> Describe(const ActionList& list) {
  std::vector<std::string> out;
  // Each -If class is tested before its plain counterpart. If one derives from the other, the more
  // specific description wins.
  for (Action* action = list.head; action; action = action->next) {
    if (auto* a = dynamic_cast<PatchIfAction*>(action)) {
      out.push_back(std::string("PatchIf ") + a->test_path + " -> " + a->patch_item + " -> " +
                    a->path);
    } else if (auto* a = dynamic_cast<PatchAction*>(action)) {
      out.push_back(std::string("Patch ") + a->patch_item + " -> " + a->path);
    } else if (auto* a = dynamic_cast<AddIfAction*>(action)) {
      out.push_back(std::string("AddIf ") + a->test_path + " -> " + a->path);
    } else if (auto* a = dynamic_cast<AddAction*>(action)) {
      out.push_back(std::string("Add ") + a->path);
    } else if (auto* a = dynamic_cast<RemoveFileAction*>(action)) {
      out.push_back(std::string("RemoveFile ") + a->path);
    } else if (auto* a = dynamic_cast<RemoveDirAction*>(action)) {
      out.push_back(std::string("RemoveDir ") + a->path);
    } else {
      // An action of any class not listed here shows up as "unknown action" instead of being
      // skipped, so the expected list still matches by position.
      out.push_back("unknown action");
    }
  }
  return out;
}

struct ParseCase {
  const char* name;
  const char* manifest;
  int code;
  // These are the expected log lines, compared in full and in order.
  std::vector<std::string> actions;  // those appended before the end or the failure
  std::vector<std::string> log;
};

void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

// Parsing happens in an empty scratch directory that is the working
// directory, so "precomplete" and rmrfdir trees never come from elsewhere.
class ParseManifestTest : public ActionsTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParseManifestTest, GivesActionsOrFailure) {
  const ParseCase& c = GetParam();
  // The copy includes the terminating NUL and is writable, because parsing writes into the text:
  // get_valid_path cuts paths in place.
  std::vector<char> text(c.manifest, c.manifest + strlen(c.manifest) + 1);
  ActionList list;
  EXPECT_EQ(ParseManifest(text.data(), &context_, &list), c.code);
  EXPECT_EQ(Describe(list), c.actions);
  // On failure, the actions parsed before the bad line stay in the list and are counted.
  EXPECT_EQ(list.count, static_cast<int>(c.actions.size()));
  EXPECT_EQ(log_.Lines(), c.log);
}

// This is one shared empty list, used both for "no actions" and for "no log lines".
const std::vector<std::string> kNone;

// A path the actions could not hold whole is refused at parse, before
// anything changes; the longest one that fits is taken as it is.
TEST_F(ActionsTest, ManifestPathsUpToTheBufferAreTakenLongerOnesRefused) {
  // If kPathBufferSize is 1024, as the log message implies, then 1013 and 1023 fit, leaving room
  // for the NUL. 1024 and 1124 are refused with ERR_PARSE and no action appended.
  for (size_t length :
       {kPathBufferSize - 11, kPathBufferSize - 1, kPathBufferSize, kPathBufferSize + 100}) {
    SCOPED_TRACE(length);
    testing_support::LogCapture case_log;
    const std::string path(length, 'p');
    std::string manifest = "add \"" + path + "\"\n";
    ActionList list;
    const bool fits = length < kPathBufferSize;
    // A std::string's data() is writable, which parsing needs since it cuts the text in place.
    EXPECT_EQ(ParseManifest(manifest.data(), &context_, &list), fits ? OK : ERR_PARSE);
    EXPECT_EQ(list.count, fits ? 1 : 0);
    EXPECT_EQ(case_log.Lines(), fits ? kNone
                                     : std::vector<std::string>{
                                           "get_valid_path: path longer than 1023 bytes: " + path});
  }
}

// The cases fix the tokenizer's rules. CR and blank lines are skipped, but a line of only spaces
// and tabs fails. A '#' counts as a comment only at the start of a line. An unclosed quote runs to
// the end of the line. "type" is accepted only before the first instruction or add-cc line.
// rmrfdir of a missing directory appends nothing, but rmrfdir of "/" fails as a file operation.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseManifestTest,
    ::testing::Values(
        ParseCase{"Empty", "", OK, kNone, kNone},
        ParseCase{"OnlyCommentsAndAddCc", "# a comment\nadd-cc \"x\"\n#add \"y\"\n", OK, kNone,
                  kNone},
        ParseCase{"CommentsAnywhere",
                  "# head\nadd \"a\"\n# between\nremove \"b\"\n",
                  OK,
                  {"Add a", "RemoveFile b"},
                  kNone},
        ParseCase{"LfCrLfAndBlankLinesAlike",
                  "add \"a\"\r\n\r\n\n\nremove \"b\"\r\n\n",
                  OK,
                  {"Add a", "RemoveFile b"},
                  kNone},
        ParseCase{"LineOfBlanksFails",
                  "add \"a\"\n \t \nremove \"b\"\n",
                  ERR_PARSE,
                  {"Add a"},
                  {"DoUpdate: token not found in manifest"}},
        ParseCase{"BlanksBeforeHashAreAWord",
                  "  # not a comment\n",
                  ERR_PARSE,
                  kNone,
                  {"DoUpdate: unknown token: #"}},
        ParseCase{"LeadingBlanksAndTabSeparator", " \tadd\t\"a\"\n", OK, {"Add a"}, kNone},
        ParseCase{"QuotedTokensKeepSpaces",
                  "add-if \"my dir/t x\" \"my dir/f y\"\n",
                  OK,
                  {"AddIf my dir/t x -> my dir/f y"},
                  kNone},
        ParseCase{"MissingClosingQuoteRunsToLineEnd",
                  "add \"a b\nremove \"c\"\n",
                  OK,
                  {"Add a b", "RemoveFile c"},
                  kNone},
        ParseCase{"TextAfterLastTokenIgnored",
                  "remove \"a\" \"b\" trailing words\n",
                  OK,
                  {"RemoveFile a"},
                  kNone},
        ParseCase{"TwoSpacesAfterWordMakeABlankPath", "add  \"a\"\n", OK, {"Add  "}, kNone},
        ParseCase{"WordsAreCaseSensitive",
                  "ADD \"a\"\n",
                  ERR_PARSE,
                  kNone,
                  {"DoUpdate: unknown token: ADD"}},
        ParseCase{"RemoveCcIsNoManifestWord",
                  "remove-cc \"a\"\n",
                  ERR_PARSE,
                  kNone,
                  {"DoUpdate: unknown token: remove-cc"}},
        ParseCase{"AllClasses",
                  "add \"a\"\nadd-if \"t\" \"f\"\npatch \"p.patch\" \"g\"\n"
                  "patch-if \"t2\" \"q.patch\" \"h\"\nremove \"r\"\nrmdir \"d/e/\"\n",
                  OK,
                  {"Add a", "AddIf t -> f", "Patch p.patch -> g", "PatchIf t2 -> q.patch -> h",
                   "RemoveFile r", "RemoveDir d/e"},
                  kNone},
        ParseCase{"PatchItemIsNotValidated",
                  "patch \"/abs/../p\" \"f\"\n",
                  OK,
                  {"Patch /abs/../p -> f"},
                  kNone},
        // The type line.
        ParseCase{"TypeOtherThanCompleteOnlyLogs",
                  "type \"partial\"\nadd \"a\"\n",
                  OK,
                  {"Add a"},
                  {"UPDATE TYPE partial"}},
        ParseCase{"TypeAfterCommentsIsStillFirst",
                  "# c\n#d\ntype \"partial\"\nadd \"a\"\n",
                  OK,
                  {"Add a"},
                  {"UPDATE TYPE partial"}},
        ParseCase{"TypeAfterAnInstructionFails",
                  "add \"a\"\ntype \"complete\"\n",
                  ERR_PARSE,
                  {"Add a"},
                  {"DoUpdate: unknown token: type"}},
        ParseCase{"TypeAfterAddCcFails",
                  "add-cc \"a\"\ntype \"partial\"\n",
                  ERR_PARSE,
                  kNone,
                  {"DoUpdate: unknown token: type"}},
        ParseCase{"TypeWithoutValue", "type\nadd \"a\"\n", OK, {"Add a"}, {"UPDATE TYPE "}},
        ParseCase{"TypeWithOnlyASpace", "type \nadd \"a\"\n", OK, {"Add a"}, {"UPDATE TYPE "}},
        ParseCase{"SecondTypeLineFails",
                  "type \"partial\"\ntype \"partial\"\n",
                  ERR_PARSE,
                  kNone,
                  {"UPDATE TYPE partial", "DoUpdate: unknown token: type"}},
        // Path refusals of get_valid_path.
        ParseCase{"PathMissing",
                  "add\n",
                  ERR_PARSE,
                  kNone,
                  {"get_valid_path: unable to determine path: "}},
        ParseCase{"PathMissingAfterSpace",
                  "remove \n",
                  ERR_PARSE,
                  kNone,
                  {"get_valid_path: unable to determine path: "}},
        ParseCase{"PathOnlyQuotes",
                  "remove \"\"\"\n",
                  ERR_PARSE,
                  kNone,
                  {"get_valid_path: unable to determine path: "}},
        ParseCase{"AbsolutePath",
                  "add \"/etc/passwd\"\n",
                  ERR_PARSE,
                  kNone,
                  {"get_valid_path: path must be relative: /etc/passwd"}},
        ParseCase{"ParentStep",
                  "remove \"a/../../b\"\n",
                  ERR_PARSE,
                  kNone,
                  {"get_valid_path: paths must not contain '..': a/../../b"}},
        ParseCase{"TwoDotsInAName",
                  "add \"lib/x..so\"\n",
                  ERR_PARSE,
                  kNone,
                  {"get_valid_path: paths must not contain '..': lib/x..so"}},
        ParseCase{"RmdirWithoutSlash",
                  "rmdir \"d\"\n",
                  ERR_PARSE,
                  kNone,
                  {"get_valid_path: directory paths must have a trailing forward slash: d"}},
        ParseCase{"RmdirLoneSlashIsAbsolute",
                  "rmdir \"/\"\n",
                  ERR_PARSE,
                  kNone,
                  {"get_valid_path: path must be relative: /"}},
        ParseCase{"RmdirDotsCheckedAfterSlashRemoved",
                  "rmdir \"d../\"\n",
                  ERR_PARSE,
                  kNone,
                  {"get_valid_path: paths must not contain '..': d.."}},
        ParseCase{"AddIfBadTestPath",
                  "add-if \"/t\" \"f\"\n",
                  ERR_PARSE,
                  kNone,
                  {"get_valid_path: path must be relative: /t"}},
        ParseCase{"PatchIfBadFilePath",
                  "patch-if \"t\" \"p\" \"a/..\"\n",
                  ERR_PARSE,
                  kNone,
                  {"get_valid_path: paths must not contain '..': a/.."}},
        // Separators and missing tokens.
        ParseCase{"AddIfWithoutSecondToken", "add-if \"t\"\n", ERR_PARSE, kNone, kNone},
        ParseCase{"PatchWithoutAnything", "patch\n", ERR_PARSE, kNone, kNone},
        ParseCase{"PatchWithoutSeparator", "patch \"p\"\n", ERR_PARSE, kNone, kNone},
        ParseCase{"TokensWithoutSeparator",
                  "patch \"p\"\"f\"\n",
                  ERR_PARSE,
                  kNone,
                  {"get_valid_path: unable to determine path: "}},
        ParseCase{"PatchIfWithoutItem", "patch-if \"t\" \n", ERR_PARSE, kNone, kNone},
        // rmrfdir checks only its slash; what it walks is tested on trees.
        ParseCase{"RmrfdirWithoutSlash", "rmrfdir \"d\"\n", ERR_PARSE, kNone, kNone},
        ParseCase{"RmrfdirWithoutToken", "rmrfdir\n", ERR_PARSE, kNone, kNone},
        ParseCase{
            "RmrfdirOfMissingDirectory", "rmrfdir \"gone/\"\nadd \"a\"\n", OK, {"Add a"}, kNone},
        ParseCase{"RmrfdirLoneSlash", "rmrfdir \"/\"\n", ERR_FILE_OPERATION, kNone, kNone}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// Every instruction that names a path refuses the updater's own names,
// wherever in the line and however the path is spelled, before any action
// is made.
TEST_F(ActionsTest, ReservedNamesAreRefusedInEveryLine) {
  // The refused names are .zav-replacing, .zav-journal, .zav-previous and updated at the top of
  // the installation, plus any path component ending in .zav-backup or .zav-new. A leading "./" or
  // ".//" does not hide them.
  const std::vector<std::string> lines = {
      "add \".zav-replacing\"",
      "add \"./.zav-journal\"",
      "add \".zav-previous/files/bin/app\"",
      "add \"updated/bin/app\"",
      "add \"bin/app.zav-backup\"",
      "add \"lib/x.zav-backup/y\"",
      "add \"bin/app.zav-new\"",
      "add-link \"lib/l.zav-new\" \"x\"",
      "add-if \".zav-journal\" \"x\"",
      "add-if \"x\" \".zav-replacing\"",
      "patch \"p\" \"bin/app.zav-backup\"",
      "patch-if \".zav-previous/x\" \"p\" \"x\"",
      "remove \".zav-journal\"",
      "rmdir \".zav-previous/\"",
      "rmdir \"updated/\"",
      "rmrfdir \".zav-previous/\"",
      "rmrfdir \"./updated/\"",
      "add-link \".//.zav-replacing\" \"bin\"",
      "add-dir \"a.zav-backup/\"",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // A valid line comes first in each case, so the refusal is shown to fail the whole parse even
    // after an action was appended.
    std::string text = "add \"ok\"\n" + line + "\n";
    ActionList list;
    EXPECT_EQ(ParseManifest(text.data(), &context_, &list), ERR_PARSE);
  }
  // Names that only resemble them are an application's own.
  for (const char* line :
       {"add \"data/.zav-journal\"", "add \"bin/updated\"", "add \".zav-backup-notes\"",
        "add \"x.zav-backupx\"", "add \"updated-list\"", "add-dir \"data/updated/\""}) {
    SCOPED_TRACE(line);
    // These names are accepted: they either sit below a directory or only share a prefix or suffix
    // with a reserved name.
    std::string text = std::string(line) + "\n";
    ActionList list;
    EXPECT_EQ(ParseManifest(text.data(), &context_, &list), OK);
    EXPECT_EQ(list.count, 1);
  }
  // A walk of the whole installation passes them by instead.
  for (const char* own :
       {".zav-journal", ".zav-replacing", ".zav-previous/files/a", "x.zav-backup"}) {
    // These are the updater's own files at the top of the installation. The walk below must skip
    // them.
    WriteFile(own, "the updater's");
  }
  testing_support::MakeDirs("updated/bin");
  WriteFile("app", "the application's");
  // The array gives the parser a writable, NUL-terminated copy of the text.
  char walk[] = "rmrfdir \"./\"\n";
  ActionList list;
  EXPECT_EQ(ParseManifest(walk, &context_, &list), OK);
  // The walk yields only the application's file and the top directory, whose slash is stripped.
  // The updater's files and the whole updated tree produce no actions.
  EXPECT_EQ(Describe(list), (std::vector<std::string>{"RemoveFile ./app", "RemoveDir ."}));
}

TEST(GetValidPathTest, DirectoryLosesItsSlashInTheText) {
  char text[] = "\"a/b/\" rest";
  char* cursor = text;
  // true asks for a directory path. The trailing slash and the closing quote are overwritten in
  // place, and the cursor ends just past the closing quote.
  char* path = get_valid_path(&cursor, true);
  ASSERT_NE(path, nullptr);
  EXPECT_STREQ(path, "a/b");
  EXPECT_EQ(path, text + 1) << "the path points into the text";
  EXPECT_STREQ(cursor, " rest");
}

TEST(QuotePathTest, WrapsInDoubleQuotes) {
  // quote_path returns heap memory, which UniqueMalloc frees. An empty path still gets both
  // quotes.
  UniqueMalloc<char> quoted(quote_path("a b/c"));
  ASSERT_NE(quoted, nullptr);
  EXPECT_STREQ(quoted.get(), "\"a b/c\"");
  UniqueMalloc<char> empty(quote_path(""));
  EXPECT_STREQ(empty.get(), "\"\"");
}

class GetManifestContentsTest : public ActionsTest {};

TEST_F(GetManifestContentsTest, ReadsWholeFileWithTerminator) {
  // These 13 bytes are an 8-byte line, a NUL and "tail". The read must go past the embedded NUL
  // and add its own terminator.
  std::string content("add \"a\"\n\0tail", 13);
  WriteFile(scratch_ / "m", content);
  UniqueMalloc<char> text(GetManifestContents((scratch_ / "m").c_str()));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text.get(), content.size() + 1), content + '\0');
}

TEST_F(GetManifestContentsTest, EmptyFileGivesEmptyText) {
  WriteFile(scratch_ / "m", "");
  UniqueMalloc<char> text(GetManifestContents((scratch_ / "m").c_str()));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text.get(), "");
}

TEST_F(GetManifestContentsTest, MissingFileIsLogged) {
  std::string path = scratch_ / "none";
  // A file that cannot be opened yields nullptr, and the log line names its path.
  EXPECT_EQ(GetManifestContents(path.c_str()), nullptr);
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"GetManifestContents: error opening manifest file: " + path});
}

TEST_F(GetManifestContentsTest, UnreadableFileIsLogged) {
  // A directory opens for reading but gives no bytes (the entry makes its
  // size nonzero on every file system).
  WriteFile(scratch_ / "dir/entry", "x");
  std::string path = scratch_ / "dir";
  EXPECT_EQ(GetManifestContents(path.c_str()), nullptr);
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"GetManifestContents: error reading manifest file: " + path});
}

// The limit holds for the file as it is and for the item while it is
// extracted: one byte more is refused without reading it into memory, and
// the extraction stops at the limit.
TEST_F(GetManifestContentsTest, ManifestFileAboveTheLimitIsRefused) {
  // A file of exactly kMaxManifestSize (64 MiB, as the logged 67108864 shows) is accepted, and one
  // byte more is refused.
  for (size_t size : {kMaxManifestSize, kMaxManifestSize + 1}) {
    SCOPED_TRACE(size);
    std::string path = scratch_ / "m";
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(fd);
    // Because the file is sparse, testing the limit writes nothing to disk.
    ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(size)), 0);  // sparse: nothing written
    UniqueMalloc<char> text;
    if (size == kMaxManifestSize) {
      EXPECT_EQ(ReadManifestFile(fd.get(), path.c_str(), &text), OK);
      EXPECT_NE(text, nullptr);
    } else {
      EXPECT_EQ(ReadManifestFile(fd.get(), path.c_str(), &text), ERR_PARSE);
      // A refused file leaves the output pointer empty, with nothing allocated.
      EXPECT_EQ(text, nullptr);
      EXPECT_EQ(log_.Lines().back(),
                "GetManifestContents: manifest file larger than 67108864 "
                "bytes: " +
                    path);
    }
  }
}

TEST_F(GetManifestContentsTest, ManifestItemAboveTheLimitStopsItsExtraction) {
  struct Case {
    size_t size;
    int code;
  };
  // The item itself carries the size under test, so the limit is checked on extracted bytes, not
  // on a file already on disk.
  for (Case c : {Case{kMaxManifestSize, OK}, Case{kMaxManifestSize + 1, ERR_PARSE}}) {
    SCOPED_TRACE(c.size);
    std::string manifest = "# comment";
    // The text starts with "# comment" and is padded with 'x' to the exact size, so the whole
    // manifest is a single comment line.
    manifest.resize(c.size, 'x');
    OpenArchiveWith({{"updatev2.manifest", manifest}, {"update.manifest", "# fallback"}});
    // Clearing drops the test's own 64 MiB copy before the extraction runs.
    manifest.clear();
    std::string path = scratch_ / "update.manifest";
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(fd);
    EXPECT_EQ(ExtractManifest(&archive_, fd.get(), path.c_str()), c.code);
    struct stat written;
    ASSERT_EQ(fstat(fd.get(), &written), 0);
    size_t size = static_cast<size_t>(written.st_size);
    if (c.code == OK) {
      EXPECT_EQ(size, kMaxManifestSize);
    } else {
      // Stopped at the limit, and not replaced by the fallback item.
      EXPECT_LE(size, kMaxManifestSize);
      // More than 1 MiB on disk shows that the extraction was cut off at the limit. The 10-byte
      // fallback item did not replace it.
      EXPECT_GT(size, size_t{1} << 20);
    }
  }
  // Only the oversize case logs anything: the exact-size case adds no lines.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "DoUpdate: manifest larger than 67108864 bytes: updatev2.manifest",
                              "DoUpdate: error extracting manifest file"}));
}

}  // namespace
