// SPDX-License-Identifier: MIT
#include "common/ini_reader.h"

#include <sys/stat.h>

#include <string>

#include "common/errors.h"
#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// One file text and the code `read_progress_strings` must return for it. `title` and `info` hold
// the expected values when the code is OK.
struct StringsCase {
  const char* name;
  std::string text;
  int code;
  // Checked only when the code is OK.
  std::string title = {};
  std::string info = {};
};

// At 700 bytes this is longer than a value can hold; the case using it expects only the first 599
// bytes back.
const std::string kLongValue(700, 'v');

// Between them, the cases fix these rules. Keys are case-sensitive and end at the first '='.
// Values are not trimmed. Any other header, including "[]", closes [Strings], and reopening
// [Strings] resumes it. When a key repeats, the last one wins, but Title and Info must both be
// found or the result is `ERR_PARSE`. Comment marks count only in the first column. Reading stops
// at a NUL byte. An empty file gives `ERR_READ`, while blank lines alone give `ERR_PARSE`.
const StringsCase kStringsCases[] = {
    {"plain file", "[Strings]\nTitle=Software Update\nInfo=Please wait\n", OK, "Software Update",
     "Please wait"},
    {"values kept untrimmed, empty value found", "[Strings]\nTitle= Update \nInfo=\n", OK,
     " Update ", ""},
    {"only the first = ends the key", "[Strings]\nTitle=a=b\nInfo==x\n", OK, "a=b", "=x"},
    {"blank before = belongs to the key", "[Strings]\nTitle =x\nInfo=y\n", ERR_PARSE},
    {"keys match case-sensitively", "[Strings]\ntitle=x\nInfo=y\n", ERR_PARSE},
    {"line starting with = names no key", "[Strings]\n=Title=x\nInfo=y\n", ERR_PARSE},
    {"leading blanks and tabs before a key", "[Strings]\n  \tTitle=a\n\tInfo=b\n", OK, "a", "b"},
    {"CR LF, LF, CR and empty lines alike", "\r\n[Strings]\r\nTitle=a\rInfo=b\n\n\r\r\n", OK, "a",
     "b"},
    {"blank lines of spaces and tabs", "[Strings]\n \t \nTitle=a\n   \nInfo=b", OK, "a", "b"},
    {"value cut at 599 bytes", "[Strings]\nTitle=" + kLongValue + "\nInfo=b\n", OK,
     kLongValue.substr(0, 599), "b"},
    {"keys before any header", "Title=a\nInfo=b\n[Strings]\n", ERR_PARSE},
    {"header of another case", "[strings]\nTitle=a\nInfo=b\n", ERR_PARSE},
    {"text after the header's bracket", "[Strings] x\nTitle=a\nInfo=b\n", ERR_PARSE},
    {"blanks after the header's bracket", "[Strings] \t\nTitle=a\nInfo=b\n", OK, "a", "b"},
    {"blank inside the header's name", "[ Strings]\nTitle=a\nInfo=b\n", ERR_PARSE},
    {"indented header", "  [Strings]\nTitle=a\nInfo=b\n", OK, "a", "b"},
    {"header without closing bracket", "[Strings\nTitle=a\nInfo=b\n", OK, "a", "b"},
    {"empty header closes the section", "[Strings]\nTitle=a\n[]\nInfo=b\n", ERR_PARSE},
    {"header with empty name before text", "[]Strings\nTitle=a\nInfo=b\n", ERR_PARSE},
    {"another section closes it", "[Strings]\nTitle=a\n[Other]\nInfo=b\n", ERR_PARSE},
    {"section opened again", "[Strings]\nTitle=a\n[Other]\nInfo=x\n[Strings]\nInfo=b\n", OK, "a",
     "b"},
    {"last of repeated keys wins", "[Strings]\nTitle=a\nInfo=b\nTitle=c\n", OK, "c", "b"},
    {"repeated key counts once", "[Strings]\nTitle=a\nTitle=b\n", ERR_PARSE},
    {"key without = is skipped", "[Strings]\nTitle=a\nTitle\nInfo=b\n", OK, "a", "b"},
    {"key without = gives no value", "[Strings]\nTitle\nInfo=b\n", ERR_PARSE},
    {"comment lines", "; top\n[Strings]\n#Title=x\nTitle=a\n;Info=x\nInfo=b\n", OK, "a", "b"},
    {"commented header opens nothing", "[Other]\n;[Strings]\nTitle=a\nInfo=b\n", ERR_PARSE},
    {"blank before ; makes a key line", "[Strings]\n ;Title=x\nInfo=b\n", ERR_PARSE},
    {"comment after blanks is no header either", "[Other]\n #[Strings]\nTitle=a\nInfo=b\n",
     ERR_PARSE},
    {"missing Info", "[Strings]\nTitle=a\n", ERR_PARSE},
    {"only the header", "[Strings]\n", ERR_PARSE},
    {"only blank lines", "\n\r\n", ERR_PARSE},
    {"nothing read past a NUL byte", std::string("[Strings]\nTitle=a\0\nInfo=b\n", 26), ERR_PARSE},
    {"empty file", "", ERR_READ},
};

TEST(ReadProgressStrings, FileTextGivesValuesOrCode) {
  TempDir dir;
  for (const StringsCase& c : kStringsCases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the same path with its own text.
    std::string path = dir / "updater.ini";
    WriteFile(path, c.text);
    ProgressStrings strings;
    ASSERT_EQ(read_progress_strings(path.c_str(), &strings), c.code);
    // On failure the output's contents are left unchecked, so only the code is compared.
    if (c.code != OK) continue;
    EXPECT_EQ(strings.title, c.title);
    EXPECT_EQ(strings.info, c.info);
  }
}

TEST(ReadProgressStrings, UnreadableFilesGiveReadError) {
  TempDir dir;
  ProgressStrings strings;
  EXPECT_EQ(read_progress_strings((dir / "missing.ini").c_str(), &strings), ERR_READ);
  // A directory's path is also refused with `ERR_READ`.
  EXPECT_EQ(read_progress_strings(dir.path().c_str(), &strings), ERR_READ);

  std::string locked = dir / "locked.ini";
  // Mode 0600 lets only the test's own user read the file.
  WriteFile(locked, "[Strings]\nTitle=a\nInfo=b\n", 0600);
  // The directory is opened to everyone, so the other user can reach the file. The `ERR_READ` then
  // comes from the file's own mode and not from the path.
  chmod(dir.path().c_str(), 0755);
  // The lambda's return value comes back as `rv`, so this compares the code the other user got.
  int rv = testing_support::RunAsNobody([&] {
    ProgressStrings theirs;
    return read_progress_strings(locked.c_str(), &theirs);
  });
  EXPECT_EQ(rv, ERR_READ);
}

TEST(ReadStrings, NamedSectionAndKeyBlock) {
  TempDir dir;
  std::string path = dir / "app.ini";
  WriteFile(path, "[Strings]\nA=wrong\n[Names]\nC=3\nA=1\nB=2\n");
  char values[3][kIniValueSize] = {};
  // The keys form a NUL-separated block with a count of 3. Values land in key order (A, B, C), not
  // in the order the file lists them. Only [Names] is read, so `A=wrong` in [Strings] is ignored.
  ASSERT_EQ(read_strings(path.c_str(), "A\0B\0C\0", 3, values, "Names"), OK);
  EXPECT_STREQ(values[0], "1");
  EXPECT_STREQ(values[1], "2");
  EXPECT_STREQ(values[2], "3");
}

TEST(ReadStrings, MissingKeyLeavesItsSlotAlone) {
  TempDir dir;
  std::string path = dir / "app.ini";
  WriteFile(path, "[Strings]\nTitle=found\n");
  char values[2][kIniValueSize] = {"before", "before"};
  // With no section name, [Strings] is read, since Title is found there. The missing Info makes
  // the call `ERR_PARSE`, yet the found value is still stored and the missing slot keeps "before".
  EXPECT_EQ(read_strings(path.c_str(), "Title\0Info\0", 2, values, nullptr), ERR_PARSE);
  EXPECT_STREQ(values[0], "found");
  EXPECT_STREQ(values[1], "before");
}

}  // namespace
