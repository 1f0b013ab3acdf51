// SPDX-License-Identifier: MIT
// The destructive tokenizer shared by the manifest parser, the precomplete
// reader and the INI reader.
#pragma once

// Returns the next token of *cursor that is not made of characters of
// `delimiters`, NUL-terminated in place, or null when none is left.
// Only the one delimiter after the token is consumed. *cursor becomes null
// when the token ran up to the end of the text, and points at the final NUL
// when only delimiters were left. A returned token is never empty.
char* next_token(const char* delimiters, char** cursor);
