/*
 * Implements the LAN address test, the HMAC proofs and the discovery of broadcast addresses with
 * OpenSSL and POSIX interface calls. isLAN parses the text with inet_pton and judges IPv4
 * addresses, and IPv6 addresses that carry one, with lanV4. broadcastTargets relies on isLAN to
 * choose which interfaces are used. mac joins its parts with zero bytes and returns the digest as
 * hex.
 */
#include "sync/lan.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace qm {

namespace {
// Discovery, session and sync tasks make MACs until the process ends, so
// OpenSSL must not free its tables in an exit handler while they run. This
// has to be its first initialisation, so it runs before main.
[[maybe_unused]] const bool cryptoInit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

bool lanV4(const unsigned char a[4]) {
    if (a[0] == 127) return true;                            // loopback
    if (a[0] == 10) return true;                             // 10/8
    // Masking the second octet to its top four bits matches 172.16 through 172.31: 31 gives 0x10,
    // 32 gives 0x20.
    if (a[0] == 172 && (a[1] & 0xF0) == 16) return true;     // 172.16/12
    if (a[0] == 192 && a[1] == 168) return true;             // 192.168/16
    if (a[0] == 169 && a[1] == 254) return true;             // 169.254/16
    return false;
}
}  // namespace

bool isLAN(std::string_view ip) {
    std::string s(ip);
    unsigned char a[16];
    // a is sized for the 16-byte IPv6 case; the string copy gives inet_pton a zero-terminated
    // text.
    if (inet_pton(AF_INET, s.c_str(), a) == 1) return lanV4(a);
    if (inet_pton(AF_INET6, s.c_str(), a) != 1) return false;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // When the first 12 bytes equal mapped, the last four hold an IPv4 address, which is judged by
    // the IPv4 rules.
    if (std::memcmp(a, mapped, 12) == 0) return lanV4(a + 12);
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(a, loop6, 16) == 0) return true;      // ::1
    if ((a[0] & 0xFE) == 0xFC) return true;                // fc00::/7
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;  // fe80::/10
    return false;
}

std::string mac(const Key& key, std::initializer_list<std::string_view> parts) {
    std::string msg;
    for (auto p : parts) {
        msg.append(p);
        // The zero byte after each part keeps the boundaries distinct: parts "ab","c" and "a","bc"
        // give different messages.
        msg.push_back('\0');
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &n);
    static const char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    // Each byte becomes two digits, high nibble first, so 32 digest bytes give 64 characters.
    for (unsigned int i = 0; i < n; i++) {
        s.push_back(hex[out[i] >> 4]);
        s.push_back(hex[out[i] & 15]);
    }
    return s;
}

std::vector<std::string> broadcastTargets() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    // getifaddrs gives one record per (interface, address), grouped by
    // interface in the system's order.
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        if (!a->ifa_netmask || a->ifa_netmask->sa_family != AF_INET) continue;
        in_addr addr = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
        in_addr mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr;
        char text[INET_ADDRSTRLEN];
        if (!inet_ntop(AF_INET, &addr, text, sizeof text) || !isLAN(text)) continue;
        in_addr bcast{addr.s_addr | ~mask.s_addr};
        if (!inet_ntop(AF_INET, &bcast, text, sizeof text)) continue;
        // Two addresses on one subnet give the same broadcast address, which is kept only once.
        if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
    freeifaddrs(list);
    return out;
}

}  // namespace qm
