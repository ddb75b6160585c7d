// The engine's views for the menu and the window, and the path-conflict
// sentences of the share and join flows.
#include "sync/engine.h"

#include "sync/discovery.h"
#include "sync/fileio.h"

#include <cwctype>
#include <fmt/format.h>
#include <locale.h>
#include <set>
#include <algorithm>

namespace qm {

namespace {

// The rune that starts s[i], and its length in bytes; length 0 when the bytes
// there are not valid UTF-8.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return {0, 0};
    char32_t r = c & (0x7F >> n);
    for (size_t k = 1; k < n; k++) {
        if ((b(k) & 0xC0) != 0x80) return {0, 0};
        r = (r << 6) | (b(k) & 0x3F);
    }
    if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r < 0xE000))
        return {0, 0};
    return {r, n};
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

// s with every character mapped to lower case by the Unicode simple mapping
// (the C library's tables for UTF-8); bytes that are not valid UTF-8 are
// kept as they are.
std::string lower(std::string_view s) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            i++;
            continue;
        }
        auto [r, n] = decodeRune(s, i);
        if (n == 0) {
            out += static_cast<char>(c);
            i++;
            continue;
        }
        appendRune(out, utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8)) : r);
        i += n;
    }
    return out;
}

// Whether text begins with prefix followed by "/".
bool within(const std::string& text, const std::string& prefix) {
    return text.size() > prefix.size() + 1 && text.compare(0, prefix.size(), prefix) == 0 &&
           text[prefix.size()] == '/';
}

template <class T, class Label>
void sortByLabel(std::vector<T>& v, Label label) {
    std::vector<std::pair<std::string, T>> keyed;
    keyed.reserve(v.size());
    for (auto& x : v) keyed.emplace_back(lower(label(x)), std::move(x));
    std::sort(keyed.begin(), keyed.end(), [](auto& a, auto& b) { return a.first < b.first; });
    v.clear();
    for (auto& [k, x] : keyed) v.push_back(std::move(x));
}

}  // namespace

std::vector<std::shared_ptr<FolderState>> Engine::Folders() {
    std::vector<std::shared_ptr<FolderState>> out;
    {
        std::lock_guard lk(mu);
        for (auto& [id, fs] : folders) out.push_back(fs);
    }
    sortByLabel(out, [](const std::shared_ptr<FolderState>& fs) -> const std::string& { return fs->Label; });
    return out;
}

std::string Engine::pathConflict(const std::string& path) {
    std::string p = lower(cleanPath(path));
    for (const auto& f : Folders()) {
        std::string q = lower(cleanPath(f->Path));
        if (p == q) return fmt::format("That folder is already synced as \"{}\".", f->Label);
        if (within(p, q)) return fmt::format("That folder is inside \"{}\", which is already synced.", f->Label);
        if (within(q, p)) return fmt::format("That folder contains \"{}\", which is already synced.", f->Label);
    }
    return "";
}

std::vector<NetFolder> Engine::NetworkFolders() {
    std::vector<NetFolder> out;
    auto d = discovery();
    if (!d) return out;
    std::set<std::string> taken;
    for (const Peer& p : d->Peers()) {
        for (const FolderInfo& f : p.Folders) {
            if (taken.contains(f.ID) || HasFolder(f.ID)) continue;
            taken.insert(f.ID);
            NetFolder nf;
            static_cast<FolderInfo&>(nf) = f;
            nf.From = p.Name;
            out.push_back(std::move(nf));
        }
    }
    sortByLabel(out, [](const NetFolder& f) -> const std::string& { return f.Label; });
    return out;
}

std::vector<std::string> Engine::PeerNames() {
    std::vector<std::string> out;
    auto d = discovery();
    if (!d) return out;
    for (const Peer& p : d->Peers()) out.push_back(p.Name);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace qm
