#include "window/ui_system.h"

#include <glib.h>

#include <array>
#include <string_view>
#include <utility>

namespace qm {

namespace {

// Unicode lower case of s; invalid UTF-8 bytes become U+FFFD first.
std::string lower(const std::string& s) {
    char* valid = g_utf8_make_valid(s.data(), gssize(s.size()));
    char* down = g_utf8_strdown(valid, -1);
    std::string out = down;
    g_free(down);
    g_free(valid);
    return out;
}

std::optional<std::string> interfaceSetting(const char* key) {
    return captureOutput({"gsettings", "get", "org.gnome.desktop.interface", key});
}

}  // namespace

std::optional<std::string> captureOutput(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char* out = nullptr;
    int wait = 0;
    GError* err = nullptr;
    bool ok = g_spawn_sync(nullptr, args.data(), nullptr,
                           GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                           nullptr, nullptr, &out, nullptr, &wait, &err);
    if (!ok) {
        g_error_free(err);
        return std::nullopt;
    }
    std::string text = out ? out : "";
    g_free(out);
    if (!g_spawn_check_wait_status(wait, nullptr)) return std::nullopt;
    return text;
}

bool systemDark() {
    if (const char* v = g_getenv("QUILLMERE_THEME")) {
        std::string t = lower(v);
        if (t == "dark") return true;
        if (t == "light") return false;
    }
    auto out = interfaceSetting("color-scheme");
    return out && lower(*out).find("dark") != std::string::npos;
}

Color systemAccent() {
    constexpr Color fallback = hx(0x007AFF);
    auto out = interfaceSetting("accent-color");
    if (!out) return fallback;
    // gsettings prints a string value in single quotes: 'purple'.
    std::string_view v = *out;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!v.empty() && space(v.front())) v.remove_prefix(1);
    while (!v.empty() && space(v.back())) v.remove_suffix(1);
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
