#include "shell/text.h"
#include "shell/shell.h"

#include <glib.h>

#include <vector>

namespace qm {

namespace {

// Calls fn(rune, bytes) for each code point of s; an invalid byte comes
// through on its own with rune -1.
template <class Fn>
void eachRune(std::string_view s, Fn fn) {
    size_t i = 0;
    while (i < s.size()) {
        gunichar r = g_utf8_get_char_validated(s.data() + i, static_cast<gssize>(s.size() - i));
        if (r == static_cast<gunichar>(-1) || r == static_cast<gunichar>(-2) || (r == 0 && s[i] != 0)) {
            fn(-1L, s.substr(i, 1));
            i++;
            continue;
        }
        size_t n = static_cast<size_t>(g_utf8_next_char(s.data() + i) - (s.data() + i));
        fn(static_cast<long>(r), s.substr(i, n));
        i += n;
    }
}

void appendRune(std::string& out, gunichar r) {
    char buf[6];
    out.append(buf, static_cast<size_t>(g_unichar_to_utf8(r, buf)));
}

// Go's unicode.IsSpace: GLib's white space plus U+0085 (next line).
bool isSpace(long r) { return r >= 0 && (r == 0x85 || g_unichar_isspace(static_cast<gunichar>(r))); }

// One representative of r's case-folding orbit.
long fold(long r) {
    if (r < 0) return r;
    return static_cast<long>(g_unichar_tolower(g_unichar_toupper(static_cast<gunichar>(r))));
}

}  // namespace

std::string lowerText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    eachRune(s, [&](long r, std::string_view bytes) {
        if (r < 0) out += bytes;
        else appendRune(out, g_unichar_tolower(static_cast<gunichar>(r)));
    });
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    std::vector<long> ra, rb;
    auto collect = [](std::vector<long>& v, std::string_view s) {
        eachRune(s, [&](long r, std::string_view bytes) {
            v.push_back(r < 0 ? -static_cast<long>(static_cast<unsigned char>(bytes[0])) - 1 : fold(r));
        });
    };
    collect(ra, a);
    collect(rb, b);
    return ra == rb;
}

std::string trimSpace(std::string_view s) {
    size_t start = s.size(), end = 0;
    size_t pos = 0;
    eachRune(s, [&](long r, std::string_view bytes) {
        if (!isSpace(r)) {
            if (start == s.size()) start = pos;
            end = pos + bytes.size();
        }
        pos += bytes.size();
    });
    return start >= end ? std::string() : std::string(s.substr(start, end - start));
}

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
