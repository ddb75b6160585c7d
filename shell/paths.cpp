#include "shell/paths.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <sys/stat.h>

namespace qm {

std::string homeDir() {
    const char* h = std::getenv("HOME");
    return h ? h : "";
}

std::string userConfigDir() {
    const char* x = std::getenv("XDG_CONFIG_HOME");
    if (x && x[0] == '/') return x;  // a relative value is ignored, as the XDG rules say
    std::string home = homeDir();
    return home.empty() ? std::string() : home + "/.config";
}

std::string cleanPath(std::string_view p) {
    if (p.empty()) return ".";
    bool rooted = p.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view el = p.substr(i, j - i);
        i = j + 1;
        if (el.empty() || el == ".") continue;
        if (el == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(el);
            continue;
        }
        parts.push_back(el);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); k++) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
    if (b.empty()) return cleanPath(a);
    std::string s(a);
    s += '/';
    s += b;
    return cleanPath(s);
}

std::string baseName(std::string_view p) {
    if (p.empty()) return ".";
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p == "/") return "/";
    size_t i = p.rfind('/');
    return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string dirName(std::string_view p) {
    size_t i = p.rfind('/');
    if (i == std::string_view::npos) return ".";
    return cleanPath(p.substr(0, i + 1));
}

Status makeDirs(const std::string& path, unsigned mode) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(sysError("mkdir", path, ENOTDIR));
    }
    std::string parent = dirName(path);
    if (parent != path && parent != "." && parent != "/") {
        if (auto s = makeDirs(parent, mode); !s) return s;
    }
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(sysError("mkdir", path, errno));
    return {};
}

}  // namespace qm
