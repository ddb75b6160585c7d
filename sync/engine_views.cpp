// The engine's views for the menu and the window, and the path-conflict
// sentences of the share and join flows.
#include "sync/engine.h"

#include "sync/discovery.h"

#include <clocale>
#include <cwchar>
#include <cwctype>
#include <fmt/format.h>
#include <locale.h>
#include <set>
#include <algorithm>

namespace qm {

namespace {

// s with every character mapped to lower case by the Unicode simple mapping;
// bytes that are not valid UTF-8 are kept as they are.
std::string lower(std::string_view s) {
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    std::string out;
    out.reserve(s.size());
    std::mbstate_t st{};
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80 || !utf8) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            i++;
            continue;
        }
        wchar_t wc;
        st = {};
        size_t n = mbrtowc_l(&wc, s.data() + i, s.size() - i, &st, utf8);
        if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
            out += static_cast<char>(c);
            i++;
            continue;
        }
        char buf[8];
        st = {};
        size_t m = wcrtomb_l(buf, towlower_l(wc, utf8), &st, utf8);
        if (m == static_cast<size_t>(-1)) out.append(s.data() + i, n);
        else out.append(buf, m);
        i += n;
    }
    return out;
}

// The path cleaned as text: repeated separators, "." and ".." elements
// resolved and no trailing separator; no link is followed.
std::string cleanPath(std::string_view p) {
    bool rooted = !p.empty() && p[0] == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view e = p.substr(i, j - i);
        if (e.empty() || e == ".") {
        } else if (e == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(e);
        } else {
            parts.push_back(e);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); k++) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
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
