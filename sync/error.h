// Errors are values: a short fixed English text, context first and the cause
// after ": ", plus a kind that callers use to tell causes apart. Nothing in
// Quillmere throws across these interfaces.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qm {

// What a caller may need to recognise, whatever context was put in front.
enum class ErrKind {
    Other,
    Net,            // a network operation failed (connect, read, write, time-out)
    Eof,            // the stream ended cleanly before anything was read
    UnexpectedEof,  // the stream ended in the middle of something
    Frame,          // a frame could not be read (too large, not a message): the stream is out of step
    Transfer,       // a file's body was not taken in full, and its connection was closed
    Auth,           // errAuth: the other side does not hold our key
};

struct Error {
    std::string text;
    ErrKind kind = ErrKind::Other;
    int sys = 0;  // errno, when the cause is a system call

    const std::string& what() const { return text; }
};

// A result or an error.
template <class T>
using Result = std::expected<T, Error>;
// No value, or an error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error{std::move(text)}); }

// "context: cause", keeping the cause's kind and errno.
Error wrap(std::string_view context, const Error& cause);

// An error from errno, in the form "op path: reason" ("open /a/b: no such file or directory").
// path may be empty, giving "op: reason".
Error sysError(std::string_view op, std::string_view path, int err);

// The system's text for errno, first letter in lower case.
std::string errnoText(int err);

}  // namespace qm
