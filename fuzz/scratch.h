// A scratch folder for fuzz targets that go through the file system: made
// once per process and removed at exit. It lies in memory (/dev/shm) when it
// can, since loading and saving files syncs them to the disk every run.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qm::fuzz {

inline const std::string& scratchDir() {
    // Never freed: the exit handler below still needs it.
    static const std::string* dir = [] {
        std::error_code ec;
        const char* base = std::getenv("TMPDIR");
        std::string parent = base && *base ? base : std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
        auto* d = new std::string(parent + "/quillmere-fuzz-XXXXXX");
        if (!mkdtemp(d->data())) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(*dir, ec);
        });
        return d;
    }();
    return *dir;
}

}  // namespace qm::fuzz
