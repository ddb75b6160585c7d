/*
 * Opens a TCP connection bound to a chosen local IPv4 address, and holds a connection open while
 * it sends bytes slowly or not at all. holdSilent is holdDripping with no bytes. holdDripping
 * loops until stop is set, reading under short deadlines so that stop is looked at about every 100
 * ms and each byte goes out on time.
 */
#include "tests/support/connect_from.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qm::test {

Result<Conn> connectFrom(const std::string& src, const std::string& dst, int port, int* localPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket: " + errnoText(errno));
    // errno is saved before close, which may overwrite it.
    auto failed = [&](const std::string& what) {
        int err = errno;
        ::close(fd);
        return fail(what + ": " + errnoText(err));
    };
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, src.c_str(), &a.sin_addr);
    // The port is still zero here, so the kernel picks the local port; getsockname reports it
    // afterwards.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return failed("bind " + src);
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, dst.c_str(), &a.sin_addr);
    // A blocking connect: the connection takes its non-blocking mode after.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return failed("connect " + dst);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (localPort) *localPort = ntohs(a.sin_port);
    return Conn(fd);
}

void holdSilent(Conn& c, const std::atomic<bool>& stop) { holdDripping(c, {}, {}, stop); }

void holdDripping(Conn& c, std::string_view bytes, Duration every, const std::atomic<bool>& stop) {
    char b[4096];
    size_t sent = 0;
    auto next = Clock::now();
    while (!stop) {
        auto now = Clock::now();
        // next advances by `every` from its last value, not from now: with `every` at 1 s and the
        // loop 3 s late, the following passes send without waiting until next is ahead of now
        // again.
        if (sent < bytes.size() && now >= next) {
            c.setDeadline(now + std::chrono::seconds(1));
            if (!c.write(bytes.substr(sent++, 1))) return;
            next += every;
        }
        auto until = now + std::chrono::milliseconds(100);
        // The read wakes by the next byte's time, so the drip is not held back by the 100 ms wait.
        c.setDeadline(sent < bytes.size() ? std::min(until, next) : until);
        auto n = c.read(b);
        // Ends on end of file or on any failure other than the deadline passing; a timeout just
        // loops.
        if (n ? *n == 0 : n.error().sys != ETIMEDOUT) return;
    }
}

}  // namespace qm::test
