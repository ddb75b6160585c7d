// Arbitrary bytes as the name of a file that a peer made: reading the time
// back from a trash name must not crash, and the time read from the trash
// name of such a file is exactly the moment it entered the trash, whatever
// the name held: pruning removes it neither sooner nor later than 30 days
// after.
#include "sync/folder.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view name(reinterpret_cast<const char*>(data), size);
    (void)qm::trashStamp(name);

    std::time_t moved = 1'700'000'000;
    std::tm local{};
    localtime_r(&moved, &local);
    for (int n : {1, 2, 17}) {
        auto read = qm::trashStamp(qm::trashName(name, local, n));
        if (read != int64_t(moved) * 1'000'000'000) std::abort();
    }
    return 0;
}
