/*
 * Serialises entries and a folder's index as compact JSON, appending to the caller's string.
 * appendFiles writes each path through appendQuoted and its entry through appendEntry, in the
 * map's ascending key order, with commas only between pairs.
 */
#include "sync/entry.h"

#include <fmt/format.h>

namespace qm {

void appendEntry(std::string& out, const Entry& e) {
    char buf[64];
    // 64 bytes is enough: each int64 takes at most 20 characters, and the fixed text adds 10, so
    // at most 50.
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

}  // namespace qm
