// Typed passphrases as both places that set one store them.
#include "shell/shell.h"
#include "sync/utf8.h"

namespace qm {

std::string trimPassphrase(std::string_view typed) {
    std::string t = trimSpace(typed);
    return std::string(cutUTF8(t, kMaxPassphrase));
}

}  // namespace qm
