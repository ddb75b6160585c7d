// Arbitrary bytes as a UDP datagram on the discovery port (anyone on the
// network can send one, no passphrase needed): decoding must not crash, and
// a decoded beacon's encoding must decode again to the same encoding.
#include "sync/discovery.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto b = qm::decodeBeacon(in);
    if (!b) return 0;
    std::string once = qm::encodeBeacon(*b);
    auto again = qm::decodeBeacon(once);
    if (!again || qm::encodeBeacon(*again) != once) std::abort();
    return 0;
}
