/*
 * Loads and saves the program's settings as a JSON file in the data directory. loadConfig reads
 * the file, decodeConfig checks and fills a Config, and missing device ID and name are filled in
 * and written back through save and encodeConfig. The rest are helpers: random hex IDs, a path
 * made relative to HOME, and turning a folder label into a directory name.
 */
#include "sync/config.h"

#include "sync/fileio.h"
#include "sync/folder.h"
#include "sync/json.h"
#include "sync/utf8.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>

#include <sys/random.h>
#include <unistd.h>

namespace qm {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Decodes a settings file's JSON into c; false on any malformed or mistyped content.
bool decodeConfig(std::string_view text, Config& c) {
    // The parser would skip a second byte-order mark on its own; one is all we allow.
    if (text.starts_with(kBOM)) return false;
    auto j = parseJSON(text);
    if (!j) return false;
    // A file that holds only null is accepted and leaves c as it came.
    if (j->is_null()) return true;
    if (!j->is_object()) return false;
    // Any field that fails to read rejects the whole file; loadConfig then drops the half-filled
    // Config.
    if (!readString(*j, "device_id", c.DeviceID) || !readString(*j, "name", c.Name) ||
        !readString(*j, "passphrase", c.Passphrase) || !readBool(*j, "setup_done", c.SetupDone) ||
        !readBool(*j, "autostart", c.Autostart))
        return false;
    auto it = j->find("folders");
    // A missing or null "folders" leaves c.Folders as it was, which encodeConfig writes back as
    // null.
    if (it == j->end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    std::vector<Folder> folders;
    for (const auto& v : *it) {
        Folder f;
        // A null entry still becomes a Folder with default fields rather than being dropped.
        if (!v.is_null()) {
            if (!v.is_object() || !readString(v, "id", f.ID) || !readString(v, "label", f.Label) ||
                !readString(v, "path", f.Path) || !readString(v, "rel", f.Rel))
                return false;
        }
        folders.push_back(std::move(f));
    }
    // The list is assigned only once every entry has been read, so a bad entry leaves c.Folders
    // untouched.
    c.Folders = std::move(folders);
    return true;
}

std::string hostName() {
    char buf[256] = {};
    // Passing one byte less than the buffer keeps a terminating NUL even when the host name is cut
    // short.
    if (gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

// path relative to base, by text alone; nullopt when there is none.
std::optional<std::string> relPath(std::string_view basePath, std::string_view targPath) {
    std::string base = cleanPath(basePath), targ = cleanPath(targPath);
    if (targ == base) return ".";
    // An empty base means every element of a relative targ is left over: "a/b" against "." gives
    // "a/b".
    if (base == ".") base.clear();
    bool baseRooted = !base.empty() && base[0] == '/';
    bool targRooted = !targ.empty() && targ[0] == '/';
    if (baseRooted != targRooted) return std::nullopt;
    size_t bl = base.size(), tl = targ.size();
    size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
    // Walks both paths one element at a time while they agree: base "/a/b" and targ "/a/c" part at
    // "b", giving "../c".
    for (;;) {
        while (bi < bl && base[bi] != '/') bi++;
        while (ti < tl && targ[ti] != '/') ti++;
        if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
        if (bi < bl) bi++;
        if (ti < tl) ti++;
        b0 = bi;
        t0 = ti;
    }
    // A leftover ".." in base cannot be undone by text alone, since it depends on what lies above.
    if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
    if (b0 != bl) {
        std::string r = "..";
        for (size_t k = b0; k < bl; k++)
            if (base[k] == '/') r += "/..";
        if (t0 != tl) {
            r += '/';
            r += targ.substr(t0);
        }
        return r;
    }
    return targ.substr(t0);
}

// The indentation fits inside encodeConfig's "folders" array.
void appendFolder(std::string& out, const Folder& f) {
    out += "    {\n      \"id\": ";
    appendQuoted(out, f.ID);
    out += ",\n      \"label\": ";
    appendQuoted(out, f.Label);
    out += ",\n      \"path\": ";
    appendQuoted(out, f.Path);
    out += ",\n      \"rel\": ";
    appendQuoted(out, f.Rel);
    out += "\n    }";
}

}  // namespace

std::string encodeConfig(const Config& c) {
    std::string out = "{\n  \"device_id\": ";
    appendQuoted(out, c.DeviceID);
    out += ",\n  \"name\": ";
    appendQuoted(out, c.Name);
    out += ",\n  \"passphrase\": ";
    appendQuoted(out, c.Passphrase);
    out += ",\n  \"setup_done\": ";
    out += c.SetupDone ? "true" : "false";
    out += ",\n  \"autostart\": ";
    out += c.Autostart ? "true" : "false";
    out += ",\n  \"folders\": ";
    // Unset and empty lists are written differently (null and []), so decodeConfig reads each back
    // as it was.
    if (!c.Folders) {
        out += "null";
    } else if (c.Folders->empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (size_t i = 0; i < c.Folders->size(); i++) {
            if (i > 0) out += ",\n";
            appendFolder(out, (*c.Folders)[i]);
        }
        out += "\n  ]";
    }
    out += "\n}";
    return out;
}

Status Config::save() const {
    std::string dir(dirName(path));
    if (!dir.empty()) {
        if (auto r = mkdirAll(dir, 0755); !r) return r;
    }
    // Mode 0600 because the file holds the passphrase.
    return writeWhole(path, encodeConfig(*this), 0600);
}

Result<Config> loadConfig(const std::string& dataDir) {
    Config c;
    c.path = joinPath(dataDir, "config.json");
    bool mustSave = false;
    auto content = readWhole(c.path);
    if (!content && content.error().sys != ENOENT && content.error().sys != ENOTDIR) {
        // Going on would write fresh settings over a file we could not read,
        // losing its passphrase and folders unseen.
        return fail(content.error());
    }
    if (content) {
        std::string_view text = *content;
        // One leading byte-order mark is stripped here; decodeConfig refuses a second.
        if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
        Config decoded;
        decoded.path = c.path;
        if (decodeConfig(text, decoded)) {
            c = std::move(decoded);
        } else {
            // An undecodable file is moved aside to config.json.broken; c keeps its defaults, so
            // its empty DeviceID makes the fresh settings be saved.
            std::rename(c.path.c_str(), (c.path + ".broken").c_str());
        }
    }
    if (c.DeviceID.empty()) {
        c.DeviceID = randomID();
        mustSave = true;
    }
    if (c.Name.empty()) {
        std::string name = hostName();
        if (name.empty()) name = "machine";
        // For example "laptop.local" becomes "laptop".
        if (name.ends_with(".local")) name.resize(name.size() - 6);
        c.Name = name;
        mustSave = true;
    }
    // The 64-byte cap also applies to a loaded name, but on its own it does not cause a save.
    if (c.Name.size() > 64) c.Name.resize(64);
    if (mustSave) {
        if (auto r = c.save(); !r) return fail(r.error());
    }
    return c;
}

// Loops because getrandom may return fewer bytes than asked or be interrupted; each byte becomes
// two lowercase hex digits, so randomID gives 16 characters.
std::string randomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    size_t got = 0;
    while (got < bytes) {
        ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) std::abort();  // the kernel's random source is always there on Linux
        got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char b : raw) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string randomID() { return randomHex(8); }

std::string homeDir() {
    const char* h = std::getenv("HOME");
    return h ? h : "";
}

std::string homeRel(const std::string& path) {
    std::string home = homeDir();
    if (home.empty()) return "";
    auto rel = relPath(home, path);
    // Gives "" when HOME is unset, when path is HOME itself, and for any result beginning with
    // "..".
    if (!rel || *rel == "." || rel->starts_with("..")) return "";
    return *rel;
}

std::string defaultJoinPath(const std::string& label, const std::string& rel) {
    std::string home = homeDir();
    // rel is used only when non-empty and accepted by safeRel; otherwise the cleaned label names a
    // directory in HOME.
    if (!rel.empty() && safeRel(rel)) return joinPath(home, rel);
    return joinPath(home, cleanLabel(label));
}

// For example " a:b. " becomes "a_b": ':' turns into '_', and dots and spaces at both ends are
// trimmed.
std::string cleanLabel(const std::string& text) {
    std::u32string runes;
    for (size_t i = 0; i < text.size();) {
        // A byte that starts no valid sequence stands for U+FFFD.
        char32_t r = 0xFFFD;
        size_t n = decodeRune(text, i, r);
        // A zero length means no valid sequence; stepping one byte keeps the loop moving.
        i += n == 0 ? 1 : n;
        switch (r) {
        case U'"': case U'*': case U'/': case U':': case U'<':
        case U'>': case U'?': case U'\\': case U'|':
            r = U'_';
            break;
        default:
            break;
        }
        if (r < 0x20) continue;
        runes += r;
    }
    auto trim = [&](auto pred) {
        size_t a = 0, b = runes.size();
        while (a < b && pred(runes[a])) a++;
        while (b > a && pred(runes[b - 1])) b--;
        runes = runes.substr(a, b - a);
    };
    trim([](char32_t r) { return r == U'.' || r == U' '; });
    // A second trim removes other Unicode spaces left at the ends after the dots and plain spaces.
    trim(isUnicodeSpace);
    if (runes.empty()) return "Shared folder";
    std::string out;
    for (char32_t r : runes) appendRune(out, r);
    // The cap counts bytes of UTF-8, not characters.
    if (out.size() > 120) out.resize(120);
    return out;
}

}  // namespace qm
