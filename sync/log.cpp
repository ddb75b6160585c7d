/*
 * Writes timestamped log lines to stderr and to an optional sink under one mutex, and escapes text
 * in the manner of Go's %q for quote and escapeText. appendEscaped decodes each rune with
 * decodeRune, copies printable runes as their original bytes and escapes everything else.
 * printable decides which runes count as visible.
 */
#include "sync/log.h"

#include "sync/utf8.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace qm {

namespace {
// Lock: logMu guards sink and serialises whole lines on both outputs.
std::mutex logMu;
std::function<void(std::string_view)> sink;

bool printable(long r) {
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
    if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
    if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E)) return false;
    if ((r >= 0x2060 && r <= 0x206F) || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
    if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;  // private use
    // This test matches the last two code points of every plane, e.g. 0xFFFE, 0x1FFFE and 0x1FFFF.
    if ((r & 0xFFFE) == 0xFFFE) return false;                           // non-characters
    return true;
}
}  // namespace

void setLogSink(std::function<void(std::string_view)> s) {
    std::lock_guard lk(logMu);
    sink = std::move(s);
}

void logLine(std::string_view line) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string out = stamp;
    out += line;
    out += '\n';
    // The stamp is built before the lock is taken. The lock keeps the stderr writes and the sink
    // calls in line order. The sink runs while logMu is held, so a sink that logs or calls
    // setLogSink would deadlock, since std::mutex is not recursive.
    std::lock_guard lk(logMu);
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
    if (sink) sink(out);
}

namespace {

// Appends s with Go's %q escapes; a double quote is escaped only when
// quotes is set.
void appendEscaped(std::string& out, std::string_view s, bool quotes) {
    for (size_t i = 0; i < s.size();) {
        char32_t rune = 0;
        size_t n = decodeRune(s, i, rune);
        long r = rune;
        if (n == 0) {
            // An undecodable byte is escaped alone, as \x and two hex digits, and scanning moves
            // on by one byte.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            n = 1;
        } else if ((r == '"' && quotes) || r == '\\') {
            out += '\\';
            out += static_cast<char>(r);
        } else if (printable(r)) {
            out.append(s.substr(i, n));
        } else {
            switch (r) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (r < 0x80) out += fmt::format("\\x{:02x}", r);
                else if (r < 0x10000) out += fmt::format("\\u{:04x}", r);
                else out += fmt::format("\\U{:08x}", r);
            }
        }
        i += n;
    }
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out = "\"";
    appendEscaped(out, s, true);
    out += '"';
    return out;
}

std::string escapeText(std::string_view s) {
    std::string out;
    // Without surrounding quotes, double quotes are left as they are and only backslashes and
    // unprintable runes are escaped.
    appendEscaped(out, s, false);
    return out;
}

}  // namespace qm
