// Byte streams as the sync core sees them.
#pragma once

#include "sync/error.h"

#include <cstddef>
#include <span>

namespace qm {

// A source of bytes. read() fills part of buf and returns how many bytes it
// put there: more than 0 while data flows, 0 at the end of the stream, or an
// error (a broken connection, a time-out).
class Reader {
public:
    virtual ~Reader() = default;
    virtual Result<size_t> read(std::span<char> buf) = 0;
};

}  // namespace qm
