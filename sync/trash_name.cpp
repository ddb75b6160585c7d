// Trash names: the name a trashed file gets, and the time written in one.
#include "sync/folder.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>

namespace qm {

namespace {

// Reads "(2006-01-02 15-04-05)" at p: the local time it names, in seconds.
bool readStamp(std::string_view p, std::time_t& out) {
    static constexpr std::string_view form = "(dddd-dd-dd dd-dd-dd)";
    if (p.size() < form.size()) return false;
    for (size_t i = 0; i < form.size(); i++) {
        bool digit = p[i] >= '0' && p[i] <= '9';
        if (form[i] == 'd' ? !digit : p[i] != form[i]) return false;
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
    std::string out(base);
    out += " (";
    out += stamp;
    out += ')';
    if (n > 1) {
        out += ' ';
        out += std::to_string(n);
    }
    out += ext;
    return out;
}

std::optional<int64_t> trashStamp(std::string_view name) {
    // A name may hold more than one time (a file restored from the trash and
    // trashed again): the latest is when it entered the trash, or later.
    std::optional<int64_t> latest;
    for (size_t i = name.find('('); i != std::string_view::npos; i = name.find('(', i + 1)) {
        std::time_t t;
        if (readStamp(name.substr(i), t) && (!latest || int64_t(t) > *latest)) latest = int64_t(t);
    }
    // Seconds far from today (years past 2262 or before 1678) would not fit
    // in nanoseconds: they stay at the farthest time that does.
    constexpr int64_t kMaxSec = INT64_MAX / 1'000'000'000;
    if (latest) *latest = std::clamp(*latest, -kMaxSec, kMaxSec) * 1'000'000'000;
    return latest;
}

}  // namespace qm
