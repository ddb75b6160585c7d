// Cutting UTF-8 text to a byte limit. The Unicode text helpers the shell also
// uses (lowerText, equalFold, trimSpace) live with the sync core's UTF-8 code.
#pragma once

#include "sync/utf8.h"  // lowerText, equalFold, trimSpace

#include <string>
#include <string_view>

namespace qm {

// The longest prefix of s of at most max bytes that does not end inside a
// UTF-8 sequence.
std::string_view cutUTF8(std::string_view s, size_t max);

}  // namespace qm
