// SPDX-License-Identifier: MIT
#include "common/tokenizer.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

struct TokenCase {
  const char* name;
  const char* text;
  const char* delimiters;
  std::vector<std::string> tokens;
  bool cursor_null_at_end;  // last token ran to the end of the text
};

class NextTokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(NextTokenTest, SplitsAsExpected) {
  const TokenCase& c = GetParam();
  // The text is copied into a writable buffer because tokens are read as C strings in the middle
  // of it, which means `next_token` must write terminators into the text.
  std::string buffer = c.text;
  char* cursor = buffer.data();
  std::vector<std::string> tokens;
  while (char* token = next_token(c.delimiters, &cursor)) {
    // A run of delimiters never yields an empty token; for example, "\n\nx" gives only "x".
    ASSERT_NE(*token, '\0') << "tokens are never empty";
    tokens.emplace_back(token);
  }
  EXPECT_EQ(tokens, c.tokens);
  // The cursor is null when the last token ran to the end of the text. When a delimiter followed
  // the last token, the cursor stays on the final NUL instead.
  if (c.cursor_null_at_end) {
    EXPECT_EQ(cursor, nullptr);
  } else {
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(*cursor, '\0');
  }
}

// The `name` field becomes each instance's test name. In "QuotedTokens" the quote is the only
// delimiter, so the space between the quoted parts comes back as a token of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, NextTokenTest,
    ::testing::Values(TokenCase{"Empty", "", "\r\n", {}, false},
                      TokenCase{"OnlyDelimiters", "\r\n\n\r", "\r\n", {}, false},
                      TokenCase{"LfAndCrLfAlike", "a\nb\r\nc\r", "\r\n", {"a", "b", "c"}, false},
                      TokenCase{
                          "RunsOfDelimitersSkipped", "\n\nx\n\n\ny", "\r\n", {"x", "y"}, true},
                      TokenCase{"QuotedTokens", "\"a b\" \"c\"", "\"", {"a b", " ", "c"}, false},
                      TokenCase{"NoClosingQuote", "\"runs to end", "\"", {"runs to end"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NextTokenTest, ConsumesOnlyOneDelimiterAfterToken) {
  std::string buffer = "add  \"x\"";
  char* cursor = buffer.data();
  // Only one of the two spaces after "add" is consumed. The rest, " \"x\"", is left for the next
  // call, which can then use other delimiters.
  EXPECT_STREQ(next_token(" \t", &cursor), "add");
  ASSERT_NE(cursor, nullptr);
  EXPECT_STREQ(cursor, " \"x\"");
}

// A null cursor, as left after the last token, gives null again and stays null.
TEST(NextTokenTest, AbsentCursorGivesNothing) {
  char* cursor = nullptr;
  EXPECT_EQ(next_token("\n", &cursor), nullptr);
  EXPECT_EQ(cursor, nullptr);
}

}  // namespace
