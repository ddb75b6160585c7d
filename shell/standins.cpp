#include "shell/standins.h"

#include "sync/utf8.h"

#include <vector>

namespace qm {

namespace {

// The i-th stand-in: the private-use area U+E000..U+F8FF, then plane 15.
// Enough for any passphrase that fits a command line.
char32_t standIn(size_t i) {
    constexpr size_t kBmpArea = 0xF8FF - 0xE000 + 1;
    return i < kBmpArea ? char32_t(0xE000 + i) : char32_t(0xF0000 + (i - kBmpArea));
}

// The index of the stand-in r, or -1 when r is none of the first n.
long standInIndex(char32_t r, size_t n) {
    long i = -1;
    if (r >= 0xE000 && r <= 0xF8FF) i = long(r - 0xE000);
    else if (r >= 0xF0000 && r <= 0xFFFFD) i = long(r - 0xF0000) + (0xF8FF - 0xE000 + 1);
    return i >= 0 && size_t(i) < n ? i : -1;
}

// The characters of s, each as its bytes.
std::vector<std::string_view> characters(std::string_view s) {
    std::vector<std::string_view> out;
    for (size_t i = 0; i < s.size();) {
        char32_t r;
        size_t n = decodeRune(s, i, r);
        if (n == 0) n = 1;
        out.push_back(s.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace

std::string standIns(std::string_view secret) {
    std::string out;
    size_t n = characters(secret).size();
    for (size_t i = 0; i < n; i++) appendRune(out, standIn(i));
    return out;
}

std::string restoreStandIns(std::string_view typed, std::string_view secret) {
    auto chars = characters(secret);
    std::string out;
    for (size_t i = 0; i < typed.size();) {
        char32_t r = 0;
        size_t n = decodeRune(typed, i, r);
        long k = n ? standInIndex(r, chars.size()) : -1;
        if (n == 0) n = 1;
        if (k >= 0) out.append(chars[size_t(k)]);
        else out.append(typed.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace qm
