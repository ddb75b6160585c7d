// Local-network rules: which addresses Quillmere talks to, the keyed proofs
// that peers exchange, and where beacons are broadcast.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

using Key = std::array<unsigned char, 32>;

// True for loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7) and
// link-local unicast (169.254/16, fe80::/10) addresses; an IPv4 address in
// IPv6 form is judged as IPv4. The address is given as text; an empty or
// unparsable text is not a LAN address.
bool isLAN(std::string_view ip);

// HMAC-SHA-256 under key over the parts, each followed by one zero byte,
// as 64 lower-case hex digits.
std::string mac(const Key& key, std::initializer_list<std::string_view> parts);

// IPv4 directed-broadcast addresses of the up, non-loopback interfaces with a
// LAN address, as dotted text, each once, in the system's order.
std::vector<std::string> broadcastTargets();

}  // namespace qm
