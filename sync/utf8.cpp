#include "sync/utf8.h"

#include <cwctype>
#include <locale.h>
#include <vector>

namespace qm {

size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80) {
        r = c;
        return 1;
    }
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
    char32_t v = c & (0x7F >> n);
    for (size_t k = 1; k < n; k++) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        v = (v << 6) | (b(k) & 0x3F);
    }
    // The least value each length may carry; below it the form is overlong.
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < least[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    r = v;
    return n;
}

void appendRune(std::string& out, char32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

bool validUTF8(std::string_view s) {
    char32_t r;
    for (size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            i++;
            continue;
        }
        size_t n = decodeRune(s, i, r);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

namespace {

// The C library's Unicode case tables (glibc's C.UTF-8 locale); without
// them only ASCII letters change case.
locale_t unicodeLocale() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return loc;
}

char32_t toLower(char32_t r) {
    if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
    locale_t loc = unicodeLocale();
    return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
}

char32_t toUpper(char32_t r) {
    if (r < 0x80) return r >= 'a' && r <= 'z' ? r - 32 : r;
    locale_t loc = unicodeLocale();
    return loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc)) : r;
}

// Calls fn(valid, rune, bytes) for each character of s; a byte that is not
// valid UTF-8 comes through on its own with valid false.
template <class Fn>
void eachRune(std::string_view s, Fn fn) {
    for (size_t i = 0; i < s.size();) {
        char32_t r = 0;
        size_t n = decodeRune(s, i, r);
        fn(n != 0, r, s.substr(i, n ? n : 1));
        i += n ? n : 1;
    }
}

}  // namespace

std::string_view cutUTF8(std::string_view s, size_t max) {
    if (s.size() <= max) return s;
    size_t cut = max;
    // Back up over at most three continuation bytes to the start of the
    // sequence that the cut would split.
    for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; k++) cut--;
    if ((static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut = max;  // not UTF-8 there: plain byte cut
    return s.substr(0, cut);
}

void cutText(std::string& s, size_t max) {
    static constexpr std::string_view kMark = "\u2026";
    if (s.size() <= max) return;
    s.resize(cutUTF8(s, max - kMark.size()).size());
    s += kMark;
}

bool isUnicodeSpace(char32_t r) {
    return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
           (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
           r == 0x3000;
}

std::string lowerText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    eachRune(s, [&](bool valid, char32_t r, std::string_view bytes) {
        if (valid) appendRune(out, toLower(r));
        else out += bytes;
    });
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    // Each character becomes one representative of its case-folding orbit;
    // an invalid byte becomes a value no character has.
    auto folded = [](std::string_view s) {
        std::vector<uint32_t> v;
        eachRune(s, [&](bool valid, char32_t r, std::string_view bytes) {
            v.push_back(valid ? static_cast<uint32_t>(toLower(toUpper(r)))
                              : 0x110000u + static_cast<unsigned char>(bytes[0]));
        });
        return v;
    };
    return folded(a) == folded(b);
}

std::string trimSpace(std::string_view s) {
    size_t start = s.size(), end = 0, pos = 0;
    eachRune(s, [&](bool valid, char32_t r, std::string_view bytes) {
        if (!valid || !isUnicodeSpace(r)) {
            if (start == s.size()) start = pos;
            end = pos + bytes.size();
        }
        pos += bytes.size();
    });
    return start >= end ? std::string() : std::string(s.substr(start, end - start));
}

}  // namespace qm
