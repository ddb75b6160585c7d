// Arbitrary bytes as the settings file: loading must not crash, and settings
// once loaded and written must load again to the same file.
#include "fuzz/scratch.h"
#include "sync/config.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

void put(const std::string& path, const char* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = qm::fuzz::scratchDir();
    const std::string file = dir + "/config.json";
    std::filesystem::remove(file + ".broken");
    put(file, reinterpret_cast<const char*>(data), size);
    auto c = qm::loadConfig(dir);
    if (!c) return 0;
    std::string once = qm::encodeConfig(*c);
    put(file, once.data(), once.size());
    auto again = qm::loadConfig(dir);
    if (!again || qm::encodeConfig(*again) != once) std::abort();
    return 0;
}
