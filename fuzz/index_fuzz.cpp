// Arbitrary bytes as a folder's stored index file: loading must not crash,
// and an index once loaded and saved must load again to the same file.
#include "fuzz/scratch.h"
#include "sync/folder.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

const qm::Folder kFolder{"00000000000000aa", "Fuzz", "/nonexistent/quillmere-fuzz", ""};
const std::string kMe = "0123456789abcdef";

void put(const std::string& path, const char* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
}

std::string get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes the loaded index back as the program would.
void save(qm::FolderState& fs) {
    std::lock_guard lk(fs.mu);
    fs.dirty = true;
    fs.saveLocked();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = qm::fuzz::scratchDir();
    const std::string file = qm::indexPath(dir, kFolder.ID);
    std::filesystem::create_directories(dir + "/index");
    put(file, reinterpret_cast<const char*>(data), size);
    auto fs = qm::newFolderState(dir, kFolder, kMe, nullptr);
    save(*fs);
    std::string once = get(file);
    auto again = qm::newFolderState(dir, kFolder, kMe, nullptr);
    if (again->snapshot() != fs->snapshot()) std::abort();
    save(*again);
    if (get(file) != once) std::abort();
    return 0;
}
