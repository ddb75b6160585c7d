// Trash names: the name a trashed file gets, and the time written in one.
#include "sync/folder.h"
#include "sync/utf8.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>

namespace qm {

namespace {

// The longest file name, in bytes, that file systems take.
constexpr size_t kMaxName = 255;

// The form of a time in a trash name, d for a digit.
constexpr std::string_view kStampForm = "(dddd-dd-dd dd-dd-dd)";
constexpr size_t kStampText = kStampForm.size();

// Reads "(2006-01-02 15-04-05)" at p: the local time it names, in seconds.
bool readStamp(std::string_view p, std::time_t& out) {
    if (p.size() < kStampText) return false;
    for (size_t i = 0; i < kStampText; i++) {
        bool digit = p[i] >= '0' && p[i] <= '9';
        if (kStampForm[i] == 'd' ? !digit : p[i] != kStampForm[i]) return false;
    }
    auto num = [&](size_t at, size_t len) {
        int v = 0;
        for (size_t i = at; i < at + len; i++) v = v * 10 + (p[i] - '0');
        return v;
    };
    std::tm t{};
    t.tm_year = num(1, 4) - 1900;
    t.tm_mon = num(6, 2) - 1;
    t.tm_mday = num(9, 2);
    t.tm_hour = num(12, 2);
    t.tm_min = num(15, 2);
    t.tm_sec = num(18, 2);
    if (t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60)
        return false;
    t.tm_isdst = -1;
    out = std::mktime(&t);
    return out != std::time_t(-1);
}

}  // namespace

std::string trashName(std::string_view name, const std::tm& local, int n) {
    size_t dot = name.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    std::string_view base = name.substr(0, name.size() - ext.size());
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M-%S", &local);
    std::string tail = " (";
    tail += stamp;
    tail += ')';
    if (n > 1) {
        tail += ' ';
        tail += std::to_string(n);
    }
    // The time and the number always fit: a name too long for the file
    // system loses the end of its base, then of its extension.
    size_t room = kMaxName - tail.size();
    ext = cutUTF8(ext, room);
    base = cutUTF8(base, room - ext.size());
    std::string out(base);
    out += tail;
    out += ext;
    return out;
}

std::string plainName(std::string_view name, bool asciiOnly) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        char32_t r = 0;
        size_t len = decodeRune(name, i, r);
        bool refused = len == 0 || r < 0x20 || r == 0x7F || (asciiOnly && r >= 0x80) ||
                       (r < 0x80 && std::string_view("\"*:<>?\\|").find(char(r)) != std::string_view::npos);
        if (refused) out += '_';
        else out.append(name.substr(i, len));
        i += len == 0 ? 1 : len;
    }
    return out;
}

std::optional<int64_t> trashStamp(std::string_view name) {
    // The time the trash wrote stands where trashName puts it: right before
    // the extension and the optional " n". Only there: a peer chooses the
    // rest of the name, and a time of its choosing elsewhere (in the future,
    // say) must not keep the file from pruning. A file restored from the
    // trash and trashed again thus counts from its latest move.
    std::string_view head = name.substr(0, std::min(name.rfind('.'), name.size()));
    if (size_t sp = head.rfind(' '); sp != std::string_view::npos && sp > 0 && head[sp - 1] == ')' &&
                                     sp + 1 < head.size() &&
                                     std::all_of(head.begin() + sp + 1, head.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; }))
        head = head.substr(0, sp);
    if (head.size() < kStampText) return std::nullopt;
    std::time_t t;
    if (!readStamp(head.substr(head.size() - kStampText), t)) return std::nullopt;
    // Seconds far from today (years past 2262 or before 1678) would not fit
    // in nanoseconds: they stay at the farthest time that does.
    constexpr int64_t kMaxSec = INT64_MAX / 1'000'000'000;
    return std::clamp(int64_t(t), -kMaxSec, kMaxSec) * 1'000'000'000;
}

}  // namespace qm
