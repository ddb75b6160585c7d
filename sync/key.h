// The shared key and the fixed words that go into every proof made with it.
#pragma once

#include "sync/lan.h"

#include <string_view>

namespace qm {

// The 13 ASCII characters put in front of the passphrase before it is hashed
// into the shared key. Chosen once; every computer that is to connect must
// use the same prefix, so it never changes.
inline constexpr std::string_view kKeyPrefix = "quillmere-key";

// The first part of every mac, one word per use, so that a proof made for one
// purpose is never valid for another. Chosen once, like the prefix, and the
// same on every computer.
inline constexpr std::string_view kClientLabel = "quillmere-client";  // the client's proof
inline constexpr std::string_view kServerLabel = "quillmere-server";  // the server's proof
inline constexpr std::string_view kBeaconLabel = "quillmere-beacon";  // a beacon's tag

// SHA-256 of kKeyPrefix followed by the passphrase's bytes. An empty
// passphrase is valid: all computers without one share the key it gives.
Key deriveKey(std::string_view passphrase);

}  // namespace qm
