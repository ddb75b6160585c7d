// Arbitrary bytes as a peer could send them: read as a stream of frames
// under each size limit, and decoded as one message body. Nothing may
// crash, and a decoded message must survive its own encoding unchanged.
#include "sync/conn.h"
#include "sync/proto.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// The input as a stream that hands out at most 1000 bytes per read, so the
// buffered reader both refills and reads past its buffer.
class BytesReader : public qm::Reader {
public:
    explicit BytesReader(std::string_view in) : in(in) {}
    qm::Result<size_t> read(std::span<char> buf) override {
        size_t n = std::min({buf.size(), in.size(), size_t{1000}});
        std::memcpy(buf.data(), in.data(), n);
        in.remove_prefix(n);
        return n;
    }

private:
    std::string_view in;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    auto m = qm::decodeMsg(in);
    if (m) {
        auto again = qm::decodeMsg(qm::encodeMsg(*m));
        if (!again || !(*again == *m)) std::abort();
    }

    // Entries handed to a sink, later paths replacing earlier ones, are the
    // index that the decoder builds itself.
    qm::Files streamed;
    auto sunk = qm::decodeMsg(in, [&](std::string rel, qm::Entry e) { streamed.insert_or_assign(rel, e); });
    if (bool(sunk) != bool(m)) std::abort();
    if (m && !(streamed == m->Files)) std::abort();

    // The same body read as a frame decodes the same way, and the stream
    // then stands right after it.
    if (size <= 1 << 20) {
        auto n = static_cast<uint32_t>(size);
        std::string framed = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        framed.append(in);
        framed.append(std::string("\0\0\0\x02{}", 6));
        BytesReader src(framed);
        qm::BufReader r(src, 4096);
        auto read = qm::readMsg(r);
        if (bool(read) != bool(m) || (m && !(*read == *m))) std::abort();
        if (!qm::readMsg(r)) std::abort();
    }

    for (uint32_t limit : {qm::kMaxHandshakeMessage, qm::kMaxRequest, qm::kMaxMessage}) {
        BytesReader src(in);
        qm::BufReader r(src, 4096);
        while (qm::readMsg(r, limit)) {
        }
    }
    return 0;
}
