#include "shell/text.h"
#include "shell/shell.h"

namespace qm {

std::string trimPassphrase(std::string_view typed) {
    std::string t = trimSpace(typed);
    return std::string(cutUTF8(t, kMaxPassphrase));
}

}  // namespace qm
