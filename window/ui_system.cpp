#include "window/ui_system.h"

#include "sync/spawn.h"
#include "sync/utf8.h"

#include <glib.h>

#include <array>
#include <string_view>
#include <utility>

namespace qm {

namespace {

// What gsettings prints for a key of the desktop's interface settings;
// nothing when it could not run or failed.
std::optional<std::string> interfaceSetting(const char* key) {
    ProgramResult r = runProgram({"gsettings", "get", "org.gnome.desktop.interface", key});
    if (r.status != 0) return std::nullopt;
    return r.out;
}

}  // namespace

bool systemDark() {
    if (const char* v = g_getenv("QUILLMERE_THEME")) {
        std::string t = lowerText(v);
        if (t == "dark") return true;
        if (t == "light") return false;
    }
    auto out = interfaceSetting("color-scheme");
    return out && lowerText(*out).find("dark") != std::string::npos;
}

Color systemAccent() {
    constexpr Color fallback = hx(0x007AFF);
    auto out = interfaceSetting("accent-color");
    if (!out) return fallback;
    // gsettings prints a string value in single quotes: 'purple'.
    std::string trimmed = trimSpace(*out);
    std::string_view v = trimmed;
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    static constexpr std::array<std::pair<std::string_view, Color>, 7> colours{{
        {"slate", hx(0x8E8E93)},
        {"red", hx(0xFF3B30)},
        {"orange", hx(0xFF9500)},
        {"yellow", hx(0xFFCC00)},
        {"green", hx(0x28CD41)},
        {"purple", hx(0xAF52DE)},
        {"pink", hx(0xFF2D55)},
    }};
    for (const auto& [name, c] : colours)
        if (v == name) return c;
    return fallback;
}

}  // namespace qm
