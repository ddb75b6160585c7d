/*
 * Builds Error values: wrapped context, errno text and system-call errors shaped "op path:
 * reason".
 */
#include "sync/error.h"

#include <cctype>
#include <cstring>

namespace qm {

Error wrap(std::string_view context, const Error& cause) {
    Error e = cause;
    e.text = std::string(context) + ": " + cause.text;
    return e;
}

std::string errnoText(int err) {
    std::string s = std::strerror(err);
    // Casting to unsigned char is needed because tolower of a negative char is undefined; only the
    // first byte is lowered.
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

Error sysError(std::string_view op, std::string_view path, int err) {
    std::string text(op);
    if (!path.empty()) {
        text += ' ';
        text += path;
    }
    text += ": ";
    text += errnoText(err);
    return Error{std::move(text), ErrKind::Other, err};
}

}  // namespace qm
