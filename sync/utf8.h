// UTF-8 decoding and encoding, strict in the one way every caller needs:
// overlong forms, surrogates, values above U+10FFFF and cut-off sequences are
// not valid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

// Decodes the sequence that starts at s[i] (i < s.size()) into r and returns
// its length in bytes; returns 0, leaving r alone, when the bytes there are
// not valid UTF-8.
size_t decodeRune(std::string_view s, size_t i, char32_t& r);

// Appends r (a Unicode scalar value) encoded as UTF-8.
void appendRune(std::string& out, char32_t r);

// True when all of s is valid UTF-8.
bool validUTF8(std::string_view s);

// The longest prefix of s of at most max bytes that does not end inside a
// UTF-8 sequence.
std::string_view cutUTF8(std::string_view s, size_t max);
// Cuts text from elsewhere to at most max bytes (max >= 3) when it is longer:
// the longest prefix that does not end inside a UTF-8 sequence and leaves
// room for the mark, then "…" to show that it was cut.
void cutText(std::string& s, size_t max);

// Characters with the Unicode White_Space property.
bool isUnicodeSpace(char32_t r);
// s with every character replaced by its Unicode simple lower-case mapping;
// bytes that are not valid UTF-8 stay as they are.
std::string lowerText(std::string_view s);
// True when a and b are equal under Unicode simple case folding (invalid
// bytes compare as themselves).
bool equalFold(std::string_view a, std::string_view b);
// s without Unicode white space at either end.
std::string trimSpace(std::string_view s);

}  // namespace qm
