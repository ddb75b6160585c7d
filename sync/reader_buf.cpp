/*
 * Serves at most n bytes of a Reader to an istream, refilling its fixed buffer in chunks of up to
 * its size; drain pulls in and discards whatever is left.
 */
#include "sync/reader_buf.h"

#include "sync/conn.h"

#include <algorithm>
#include <span>

namespace qm {

void ReaderBuf::drain() {
    // Emptying the get area first makes underflow read fresh bytes instead of returning the
    // buffered one again, which would loop forever.
    setg(buf, buf, buf);
    while (!err && underflow() != traits_type::eof()) setg(buf, buf, buf);
}

ReaderBuf::int_type ReaderBuf::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (left == 0 || err) return traits_type::eof();
    auto n = r.read(std::span<char>(buf, std::min<uint64_t>(left, sizeof buf)));
    if (!n) {
        err = n.error();
        return traits_type::eof();
    }
    if (*n == 0) {
        // The stream ends before the length that it was given.
        err = unexpectedEofError();
        return traits_type::eof();
    }
    left -= *n;
    setg(buf, buf, buf + *n);
    return traits_type::to_int_type(buf[0]);
}

}  // namespace qm
