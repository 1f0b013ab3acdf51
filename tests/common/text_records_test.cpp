// SPDX-License-Identifier: MIT
// Escaping of one field per line in the updater's own records: every name
// comes back exactly, and no name can start a line of its own.
#include "common/text_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(TextRecords, EveryFieldComesBackExactlyOnOneLine) {
  using namespace std::string_literals;
  const std::vector<std::string> fields = {
      "",
      "plain/path",
      "line\nbreak",
      "\n",
      "ends in a backslash\\",
      "\\n is not a line break",
      "\\\\\n\\",
      "quote \" and\ttab\r",
      "non-UTF-8 \xff\xfe bytes",
      "nul \0 inside"s,
      "x\"\nadd-link \"bin/app\" \"../data/evil\"\nadd \"y",
  };
  for (const std::string& field : fields) {
    SCOPED_TRACE(field);
    const std::string escaped = EscapeField(field);
    EXPECT_EQ(escaped.find('\n'), std::string::npos);
    EXPECT_EQ(UnescapeField(escaped), field);
  }
}

TEST(TextRecords, EscapesAreTheTwoDocumentedOnes) {
  struct Case {
    std::string field, escaped;
  };
  for (const Case& c : std::vector<Case>{{"a\nb", "a\\nb"}, {"a\\b", "a\\\\b"}, {"a b", "a b"}}) {
    EXPECT_EQ(EscapeField(c.field), c.escaped) << c.field;
  }
  // What no EscapeField wrote still reads as something, never past the end.
  EXPECT_EQ(UnescapeField("\\"), "\\");
  EXPECT_EQ(UnescapeField("a\\x"), "ax");
}

}  // namespace
