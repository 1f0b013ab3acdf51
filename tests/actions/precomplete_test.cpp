// SPDX-License-Identifier: MIT
// The removals a complete update takes from "precomplete", and those of
// rmrfdir, on real trees in the working directory.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "tests/actions/actions_fixture.h"
#include "updater/actions.h"
#include "updater/actions/manifest.h"

namespace {

using testing_support::MakeDirs;
using testing_support::WriteFile;

// "File path" / "Dir path" for each remove action; anything else by class.
std::vector<std::string> Describe(const ActionList& list) {
  // Describe follows the list's singly linked chain from head through next, in execution order.
  std::vector<std::string> out;
  for (Action* action = list.head; action; action = action->next) {
    // RemoveFileAction, RemoveDirAction and AddAction are tested in turn with dynamic_cast, so the
    // first one that matches labels the action.
    if (auto* a = dynamic_cast<RemoveFileAction*>(action)) {
      out.push_back(std::string("File ") + a->path);
    } else if (auto* a = dynamic_cast<RemoveDirAction*>(action)) {
      out.push_back(std::string("Dir ") + a->path);
    } else if (auto* a = dynamic_cast<AddAction*>(action)) {
      out.push_back(std::string("Add ") + a->path);
    } else {
      out.push_back("other");
    }
  }
  return out;
}

// Entry names of `dir` in the order the directory gives them.
std::vector<std::string> DirectoryOrder(const std::string& dir) {
  // readdir's order depends on the filesystem, so the rmrfdir test builds its expected order from
  // this listing instead of fixing one.
  std::vector<std::string> names;
  DIR* stream = opendir(dir.c_str());
  while (dirent* entry = readdir(stream)) {
    // strcmp returns nonzero for a mismatch, so only names other than "." and ".." are kept.
    if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, "..")) names.push_back(entry->d_name);
  }
  closedir(stream);
  return names;
}

class ParseOnDiskTest : public ActionsTest {
 protected:
  // Parses `manifest`; the text stays alive as long as the list, as in the
  // worker.
  int Parse(const std::string& manifest) {
    // ParseManifest takes a NUL-terminated writable buffer, and the actions keep pointers into it.
    // text_ is therefore a member that lives as long as list_.
    text_.assign(manifest.begin(), manifest.end());
    text_.push_back('\0');
    return ParseManifest(text_.data(), &context_, &list_);
  }

  std::vector<char> text_;
  ActionList list_;
};

TEST_F(ParseOnDiskTest, CompleteUpdateRemovesPrecompleteEntriesFirst) {
  // CRLF line endings, a comment, a blank line and a remove-cc line all produce no action. The
  // trailing slash of "lib/" is dropped in the Dir action's path.
  WriteFile("precomplete",
            "# generated\r\nremove \"lib/a.so\"\r\nremove-cc \"anything at all\"\r\n"
            "rmdir \"lib/\"\r\n\r\nremove \"b b\"\r\n");
  ASSERT_EQ(Parse("# header\ntype \"complete\"\nadd \"lib/a.so\"\nremove \"c\"\n"), OK);
  // The precomplete removals come before all of the manifest's own actions, even though "type" is
  // read first.
  EXPECT_EQ(Describe(list_), (std::vector<std::string>{"File lib/a.so", "Dir lib", "File b b",
                                                       "Add lib/a.so", "File c"}));
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"UPDATE TYPE complete"});
}

// The precomplete text is read inside ParseManifest, so the list has to keep that buffer. The path
// is read here after Parse has returned.
TEST_F(ParseOnDiskTest, PrecompleteTextLivesWithTheList) {
  WriteFile("precomplete", "remove \"kept\"\n");
  ASSERT_EQ(Parse("type \"complete\"\n"), OK);
  // The path points into the precomplete text, which the list keeps.
  ASSERT_EQ(list_.count, 1);
  EXPECT_STREQ(static_cast<RemoveFileAction*>(list_.head)->path, "kept");
}

TEST_F(ParseOnDiskTest, CompleteUpdateWithoutPrecompleteGoesOn) {
  // A missing precomplete is logged twice but is not an error. The manifest's own actions still
  // follow.
  ASSERT_EQ(Parse("type \"complete\"\nadd \"a\"\n"), OK);
  EXPECT_EQ(Describe(list_), std::vector<std::string>{"Add a"});
  EXPECT_EQ(
      log_.Lines(),
      (std::vector<std::string>{
          "UPDATE TYPE complete", "GetManifestContents: error opening manifest file: precomplete",
          "AddPreCompleteActions: error getting contents of precomplete manifest"}));
}

TEST_F(ParseOnDiskTest, PrecompleteAboveTheManifestLimitIsRefusedUnread) {
  WriteFile("precomplete", "");
  // This makes a sparse file one byte over the limit. The log shows that the size check runs
  // before any read, and the limit is 67108864 bytes (64 MiB).
  ASSERT_EQ(truncate("precomplete", static_cast<off_t>(kMaxManifestSize + 1)), 0);
  EXPECT_EQ(Parse("type \"complete\"\nadd \"a\"\n"), ERR_PARSE);
  // The whole parse stops, so not even the manifest's "add" makes it onto the list.
  EXPECT_EQ(list_.count, 0);
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{
                "UPDATE TYPE complete",
                "GetManifestContents: manifest file larger than 67108864 bytes: precomplete",
                "AddPreCompleteActions: error getting contents of precomplete manifest"}));
}

TEST_F(ParseOnDiskTest, OsUpdateIgnoresPrecomplete) {
  WriteFile("precomplete", "remove \"a\"\nbogus\n");
  // With os_update set, precomplete is never read, so its "bogus" line causes no error.
  context_.os_update = true;
  ASSERT_EQ(Parse("type \"complete\"\nadd \"b\"\n"), OK);
  EXPECT_EQ(Describe(list_), std::vector<std::string>{"Add b"});
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"UPDATE TYPE complete"});
}

TEST_F(ParseOnDiskTest, TypeCompleteOnlyAsFirstInstruction) {
  WriteFile("precomplete", "remove \"a\"\n");
  // Precomplete is read only when the update type is complete. With "partial" its removal is not
  // added.
  ASSERT_EQ(Parse("type \"partial\"\nadd \"b\"\n"), OK);
  EXPECT_EQ(Describe(list_), std::vector<std::string>{"Add b"});
}

// Each case writes one precomplete text, and the test then checks the parse result, the surviving
// actions and the single log line after the type line.
struct PrecompleteFailure {
  const char* name;
  const char* precomplete;
  int code;
  // The actions left on the list when the parse stops. Actions from lines before the bad one stay.
  std::vector<std::string> actions;
  std::string log;
};

// This makes gtest print the case name rather than the struct's bytes.
void PrintTo(const PrecompleteFailure& c, std::ostream* out) { *out << c.name; }

class PrecompleteFailureTest : public ParseOnDiskTest,
                               public ::testing::WithParamInterface<PrecompleteFailure> {};

TEST_P(PrecompleteFailureTest, StopsTheParse) {
  const PrecompleteFailure& c = GetParam();
  WriteFile("precomplete", c.precomplete);
  // The manifest's "add x" comes after the precomplete actions, so it never appears in any case.
  EXPECT_EQ(Parse("type \"complete\"\nadd \"x\"\n"), c.code);
  EXPECT_EQ(Describe(list_), c.actions);
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"UPDATE TYPE complete", c.log}));
}

// Precomplete accepts only its own removal words ("add" and "type" are unknown tokens there),
// needs a token on every non-empty line, and checks paths the same way as the manifest: no "..",
// and rmdir paths end in "/".
INSTANTIATE_TEST_SUITE_P(
    Cases, PrecompleteFailureTest,
    ::testing::Values(PrecompleteFailure{"LineOfBlanks",
                                         "remove \"a\"\n   \n",
                                         ERR_PARSE,
                                         {"File a"},
                                         "AddPreCompleteActions: token not found in manifest"},
                      PrecompleteFailure{"ManifestWordAdd",
                                         "add \"a\"\n",
                                         ERR_PARSE,
                                         {},
                                         "AddPreCompleteActions: unknown token: add"},
                      PrecompleteFailure{"TypeLine",
                                         "type \"complete\"\n",
                                         ERR_PARSE,
                                         {},
                                         "AddPreCompleteActions: unknown token: type"},
                      PrecompleteFailure{"InvalidPath",
                                         "remove \"../a\"\n",
                                         ERR_PARSE,
                                         {},
                                         "get_valid_path: paths must not contain '..': ../a"},
                      PrecompleteFailure{
                          "RmdirWithoutSlash",
                          "rmdir \"d\"\n",
                          ERR_PARSE,
                          {},
                          "get_valid_path: directory paths must have a trailing forward slash: "
                          "d"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ParseOnDiskTest, RmrfdirListsContentsInDirectoryOrderThenTheDirectory) {
  WriteFile("d/file", "x");
  MakeDirs("d/sub");
  WriteFile("d/deep/inner", "y");
  ASSERT_EQ(Parse("rmrfdir \"d/\"\nadd \"after\"\n"), OK);

  std::vector<std::string> expected;
  // Each entry is listed where the walk meets it. A subdirectory's contents come before the
  // subdirectory itself, and the root comes last, just before the manifest's next action.
  for (const std::string& name : DirectoryOrder("d")) {
    if (name == "file") expected.push_back("File d/file");
    if (name == "sub") expected.push_back("Dir d/sub");
    if (name == "deep") {
      expected.push_back("File d/deep/inner");
      expected.push_back("Dir d/deep");
    }
  }
  expected.push_back("Dir d");
  expected.push_back("Add after");
  EXPECT_EQ(Describe(list_), expected);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{});
}

TEST_F(ParseOnDiskTest, RmrfdirListsLinksAsFilesWithoutFollowingThem) {
  WriteFile("target/kept", "x");
  MakeDirs("d");
  // One link points to a directory that holds a file and one points nowhere. Neither target may be
  // walked or removed.
  ASSERT_EQ(symlink("../target", "d/dirlink"), 0);
  ASSERT_EQ(symlink("nowhere", "d/dangling"), 0);
  ASSERT_EQ(Parse("rmrfdir \"d/\"\n"), OK);

  std::vector<std::string> actions = Describe(list_);
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions.back(), "Dir d");
  // Only the two link entries are sorted, because their order follows the directory. The root must
  // stay last.
  std::sort(actions.begin(), actions.end() - 1);
  EXPECT_EQ(actions, (std::vector<std::string>{"File d/dangling", "File d/dirlink", "Dir d"}));
  // The walk may report links without examining them; when it examines
  // one, it says so.
  for (const std::string& line : log_.Lines()) {
    EXPECT_TRUE(line == "add_dir_entries: found a non-standard file: d/dirlink" ||
                line == "add_dir_entries: found a non-standard file: d/dangling")
        << line;
  }
}

// The walk always examines its root, so a link named by rmrfdir is reported
// as a non-standard file and removed as a link; its target is not walked.
TEST_F(ParseOnDiskTest, RmrfdirOfLinkRemovesTheLinkOnly) {
  WriteFile("target/kept", "x");
  ASSERT_EQ(symlink("target", "dirlink"), 0);
  ASSERT_EQ(symlink("nowhere", "dangling"), 0);
  ASSERT_EQ(Parse("rmrfdir \"dirlink/\"\nrmrfdir \"dangling/\"\n"), OK);
  EXPECT_EQ(Describe(list_), (std::vector<std::string>{"File dirlink", "File dangling"}));
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{"add_dir_entries: found a non-standard file: dirlink",
                                      "add_dir_entries: found a non-standard file: dangling"}));
}

TEST_F(ParseOnDiskTest, RmrfdirRefusesNameWithTwoDots) {
  // The check applies to every name the walk finds, not only to the manifest's path. One such name
  // fails the whole parse.
  WriteFile("d/a..b", "x");
  EXPECT_EQ(Parse("rmrfdir \"d/\"\n"), ERR_PARSE);
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"get_valid_path: paths must not contain '..': d/a..b"});
}

// An absolute root is outside the installation by definition: it is
// refused before the walk lists anything.
TEST_F(ParseOnDiskTest, RmrfdirAbsolutePathIsRefusedBeforeTheWalk) {
  WriteFile("d/f", "x");
  WriteFile("top", "x");
  // The first path is absolute but lies inside the installation, and the second is outside it.
  // Both are refused the same way.
  for (std::string absolute : {install_ / "d/", std::string("/top/")}) {
    SCOPED_TRACE(absolute);
    // A capture per iteration holds only this case's lines, apart from the fixture's log.
    testing_support::LogCapture case_log;
    EXPECT_EQ(Parse("rmrfdir \"" + absolute + "\"\n"), ERR_FILE_OPERATION);
    // The log names the root without its trailing slash.
    absolute.pop_back();
    EXPECT_EQ(case_log.Lines(),
              std::vector<std::string>{"add_dir_entries: path leads outside the installation: " +
                                       absolute});
  }
  EXPECT_EQ(list_.count, 0);
}

TEST_F(ParseOnDiskTest, RmrfdirUnreadableDirectoryFails) {
  WriteFile("d/locked/f", "x");
  // A directory with mode 0 cannot be read, so the walk cannot list its contents.
  chmod("d/locked", 0);
  // Root reads every directory; the walk must meet the refusal as a user.
  int rv = testing_support::RunAsNobody([&] { return Parse("rmrfdir \"d/\"\n"); });
  // The mode is restored so the fixture can clean up before the result is checked.
  chmod("d/locked", 0755);
  EXPECT_EQ(rv, ERR_FILE_OPERATION);
  // errno 13 is EACCES, reported for the directory the walk could not enter.
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"add_dir_entries: fts_read() error: d/locked, err: 13"});
}

TEST_F(ParseOnDiskTest, RmrfdirNameWithQuoteIsCutAtTheQuote) {
  // The file's real name holds a double quote. The listed path ends at that quote, so the action
  // names d/a.
  WriteFile("d/a\"b", "x");
  ASSERT_EQ(Parse("rmrfdir \"d/\"\n"), OK);
  EXPECT_EQ(Describe(list_), (std::vector<std::string>{"File d/a", "Dir d"}));
}

}  // namespace
