#include "shell/paths.h"

#include <cstdlib>

namespace qm {

std::string userConfigDir() {
    const char* x = std::getenv("XDG_CONFIG_HOME");
    if (x && x[0] == '/') return x;  // a relative value is ignored, as the XDG rules say
    std::string home = homeDir();
    return home.empty() ? std::string() : home + "/.config";
}

std::string lastElement(std::string_view p) {
    if (p.empty()) return ".";
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p == "/") return "/";
    size_t i = p.rfind('/');
    return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

}  // namespace qm
