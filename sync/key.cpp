/*
 * Derives the 32-byte shared key by hashing the fixed prefix and the passphrase together with
 * SHA-256.
 */
#include "sync/key.h"

#include <openssl/sha.h>

#include <string>

namespace qm {

static_assert(kKeyPrefix.size() == 13);

Key deriveKey(std::string_view passphrase) {
    std::string in(kKeyPrefix);
    in.append(passphrase);
    Key k;
    SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), k.data());
    return k;
}

}  // namespace qm
