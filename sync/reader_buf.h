// A Reader as a stream buffer, for readers that take an std::istream (the
// JSON event reader).
#pragma once

#include "sync/error.h"
#include "sync/stream.h"

#include <cstdint>
#include <optional>
#include <streambuf>

namespace qm {

// Exactly n bytes of a reader. A read error, or the reader ending before n
// bytes, ends the stream early and is kept for the caller.
class ReaderBuf : public std::streambuf {
public:
    ReaderBuf(Reader& r, uint64_t n) : r(r), left(n) {}

    std::optional<Error> err;

    // Reads and drops whatever of the n bytes has not been read.
    void drain();

protected:
    int_type underflow() override;

private:
    Reader& r;
    uint64_t left;
    char buf[16384];
};

}  // namespace qm
