#include "shell/text.h"
#include "shell/shell.h"

namespace qm {

std::string_view cutUTF8(std::string_view s, size_t max) {
    if (s.size() <= max) return s;
    size_t cut = max;
    // Back up over at most three continuation bytes to the start of the
    // sequence that the cut would split.
    for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; k++) cut--;
    if ((static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut = max;  // not UTF-8 there: plain byte cut
    return s.substr(0, cut);
}

std::string trimPassphrase(std::string_view typed) {
    std::string t = trimSpace(typed);
    return std::string(cutUTF8(t, kMaxPassphrase));
}

}  // namespace qm
