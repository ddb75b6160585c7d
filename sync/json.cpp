/*
 * Writes JSON strings by hand and reads JSON with nlohmann::json with exceptions turned off.
 * appendQuoted copies plain ASCII in runs, checks each non-ASCII sequence with utf8Len and escapes
 * the remaining bytes. The read helpers look up one key, treat a missing key or a null as success,
 * and accept only the expected type.
 */
#include "sync/json.h"

#include <fmt/format.h>

#include <limits>

namespace qm {

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Len(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    // The lead byte gives the length; bytes below 0xC2 that are not ASCII (continuation bytes and
    // the overlong leads C0, C1) give 0.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // A sequence that would run past the end of s is invalid too.
    if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; k++)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogate
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;  // above U+10FFFF
    return n;
}
}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        // Plain printable ASCII goes in as one run.
        size_t run = i;
        // The run stops at control bytes, quotes, backslashes and any byte of 0x80 or above; the
        // cast is needed because char may be signed.
        while (run < s.size() && s[run] >= 0x20 && s[run] != '"' && s[run] != '\\' &&
               static_cast<unsigned char>(s[run]) < 0x80)
            run++;
        if (run > i) {
            out.append(s.substr(i, run - i));
            i = run;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t n = utf8Len(s, i);
            if (n == 0) {
                // Each invalid byte gets one replacement and scanning resumes at the very next
                // byte, so a stray continuation byte followed by 'a' yields the replacement and
                // then 'a'.
                out += "\xEF\xBF\xBD";
                i++;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) out += fmt::format("\\u{:04x}", c);
            else out += static_cast<char>(c);
        }
        i++;
    }
    out += '"';
}

std::optional<Json> parseJSON(std::string_view text) {
    // With a null callback and allow_exceptions false, bad input yields a discarded value instead
    // of a throw.
    Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

bool readString(const Json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get_ref<const std::string&>();
    return true;
}

bool readInt64(const Json& obj, const char* key, int64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    // nlohmann stores non-negative integers as unsigned, so the range is checked first:
    // 9223372036854775808 fails and 5 passes.
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        out = static_cast<int64_t>(v);
        return true;
    }
    // Floats, strings and other types fail here and leave out unchanged.
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
}

bool readBool(const Json& obj, const char* key, bool& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

}  // namespace qm
