// Arbitrary bytes as a path that a peer names inside a synced folder. What
// safeRel accepts goes through the beneath layer, as a pull and a serve would
// take it, in a scratch folder that holds a link to a folder beside it.
// Nothing outside the folder may be opened or created: every handle that
// comes back must be inside it, and the folder beside it and the scratch
// folder around both must hold exactly what they held before.
#include "fuzz/scratch.h"
#include "sync/beneath.h"
#include "sync/folder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Scene {
    std::string base = qm::fuzz::scratchDir();
    std::string root = base + "/root";
    std::string outside = base + "/outside";

    Scene() {
        fs::create_directories(root);
        fs::create_directories(outside);
        std::FILE* f = std::fopen((outside + "/secret").c_str(), "w");
        if (!f) std::abort();
        std::fputs("secret", f);
        std::fclose(f);
        fs::create_directory_symlink("../outside", root + "/link");
        fs::create_directory(root + "/dir");
        std::fclose(std::fopen((root + "/file").c_str(), "w"));
    }
};

std::set<std::string> names(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Fails when fd is open on anything but the root or a path below it.
void inside(int fd, const Scene& s) {
    if (fd < 0) return;
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0) std::abort();
    std::string_view at(buf, static_cast<size_t>(n));
    if (at != s.root && !at.starts_with(s.root + "/")) {
        std::fprintf(stderr, "opened outside the folder: %.*s\n", static_cast<int>(at.size()), at.data());
        std::abort();
    }
}

// Puts the root back as it was: only what the scene made stays.
void reset(const Scene& s) {
    for (const auto& e : fs::directory_iterator(s.root)) {
        std::string name = e.path().filename().string();
        if (name != "link" && name != "file") fs::remove_all(e.path());
    }
    fs::create_directory(s.root + "/dir");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Scene s;
    static const std::set<std::string> baseNames = names(s.base), outsideNames = names(s.outside);
    std::string_view rel(reinterpret_cast<const char*>(data), size);
    if (!qm::safeRel(rel)) return 0;

    (void)qm::lstatBeneath(s.root, rel);
    if (auto f = qm::openBeneath(s.root, rel, O_RDONLY)) inside(f->get(), s);
    if (auto f = qm::openBeneath(s.root, rel, O_WRONLY | O_CREAT, 0644)) inside(f->get(), s);
    if (auto p = qm::placeBeneath(s.root, rel, true)) inside(p->dir.get(), s);
    if (auto d = qm::openDirBeneath(s.root, rel, true)) inside(d->get(), s);

    if (names(s.base) != baseNames || names(s.outside) != outsideNames) {
        std::fprintf(stderr, "created outside the folder\n");
        std::abort();
    }
    reset(s);
    return 0;
}
