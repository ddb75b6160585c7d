#include "sync/entry.h"

#include <fmt/format.h>

namespace qm {

void appendEntry(std::string& out, const Entry& e) {
    char buf[64];
    auto end = fmt::format_to(buf, "{{\"s\":{},\"m\":{}", e.Size, e.MTime);
    out.append(buf, end);
    if (e.Deleted) out += ",\"d\":true";
    if (e.Dir) out += ",\"dir\":true";
    if (!e.Origin.empty()) {
        out += ",\"o\":";
        appendQuoted(out, e.Origin);
    }
    out += '}';
}

void appendFiles(std::string& out, const Files& files) {
    out += '{';
    bool first = true;
    for (const auto& [path, e] : files) {
        if (!first) out += ',';
        first = false;
        appendQuoted(out, path);
        out += ':';
        appendEntry(out, e);
    }
    out += '}';
}

bool storablePath(std::string_view path) { return path.find('\0') == std::string_view::npos; }

bool decodeEntry(const Json& j, Entry& e) {
    e = Entry{};
    if (j.is_null()) return true;
    if (!j.is_object()) return false;
    return readInt64(j, "s", e.Size) && readInt64(j, "m", e.MTime) && readBool(j, "d", e.Deleted) &&
           readBool(j, "dir", e.Dir) && readString(j, "o", e.Origin);
}

bool decodeFiles(const Json& j, Files& files) {
    files.clear();
    if (j.is_null()) return true;
    if (!j.is_object()) return false;
    for (const auto& [path, v] : j.items()) {
        Entry e;
        if (!decodeEntry(v, e)) return false;
        if (!storablePath(path)) continue;
        files.emplace(path, std::move(e));
    }
    return true;
}

}  // namespace qm
