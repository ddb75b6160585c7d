// Small Unicode text helpers for UTF-8 strings.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// s with every code point replaced by its Unicode lower-case mapping; bytes
// that are not valid UTF-8 stay as they are.
std::string lowerText(std::string_view s);
// True when a and b are equal under Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b);
// s without Unicode white space at either end.
std::string trimSpace(std::string_view s);
// The longest prefix of s of at most max bytes that does not end inside a
// UTF-8 sequence.
std::string_view cutUTF8(std::string_view s, size_t max);

}  // namespace qm
