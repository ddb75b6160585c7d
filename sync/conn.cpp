/*
 * Gives blocking-style TCP reads, writes, connects and accepts on top of non-blocking sockets.
 * Each Conn call first tries the system call and, on would-block, waits in pollUntil, which
 * watches both the socket and an optional stop signal's descriptor and gives up at the Conn's
 * deadline. Listener keeps a blocking socket; its close sets a flag and shuts the socket down so a
 * blocked accept returns. BufReader and BufWriter sit on a Reader and a Conn and track buffered
 * bytes by offsets; BufWriter keeps its first error and repeats it.
 */
#include "sync/conn.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace qm {

Error eofError() { return Error{"EOF", ErrKind::Eof}; }
Error unexpectedEofError() { return Error{"unexpected EOF", ErrKind::UnexpectedEof}; }

namespace {

// op names the call and err is the errno value; errnoText gives the reason text, and the number is
// kept with the error.
Error netError(std::string_view op, int err) {
    return Error{fmt::format("{}: {}", op, errnoText(err)), ErrKind::Net, err};
}

Error timeoutError(std::string_view op) {
    return Error{fmt::format("{}: i/o timeout", op), ErrKind::Net, ETIMEDOUT};
}

Error canceledError(std::string_view op) {
    return Error{fmt::format("{}: operation canceled", op), ErrKind::Net, ECANCELED};
}

// Milliseconds from now until t for poll, rounded up so that a wait never
// ends before t; 0 once t has passed.
int msUntil(Clock::time_point t) {
    // Example: 1.2 ms left rounds up to 2; a time already past gives a negative count that the
    // clamp turns into 0, and a far deadline is capped at INT_MAX.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

// Waits for events on fd until the deadline (none: no limit) or until stop
// fires. True when the socket is ready (or has an error pending, which the
// next call reports).
Result<bool> pollUntil(int fd, short events, std::optional<Clock::time_point> deadline,
                       const StopSignal* stop, std::string_view op) {
    // poll can end without the socket being ready: on EINTR, on the stop descriptor waking, or on
    // a wait that ended just short. Each pass re-checks stop and recomputes the wait.
    for (;;) {
        if (stop && stop->stopped()) return fail(canceledError(op));
        int ms = -1;
        if (deadline) {
            ms = msUntil(*deadline);
            // ms is 0 only once the deadline has passed, so reaching it reports "not ready"
            // instead of polling with a zero wait.
            if (ms == 0) return false;
        }
        // With no stop signal the second entry has fd -1, which poll ignores, so only the socket
        // is watched.
        pollfd p[2] = {{fd, events, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
        int n = ::poll(p, 2, ms);
        // A stop wakeup alone leaves p[0].revents at 0 and goes round again, where the stopped()
        // check returns the cancel error.
        if (n > 0 && p[0].revents) return true;
        if (n < 0 && errno != EINTR) return fail(netError(op, errno));
    }
}

// An address and its length, from IP text and a port.
struct SockAddr {
    sockaddr_storage ss{};
    socklen_t len = 0;
};

bool makeAddr(std::string_view ip, int port, SockAddr& a) {
    std::string s(ip);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    if (inet_pton(AF_INET, s.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        a.len = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, s.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        a.len = sizeof *v6;
        return true;
    }
    return false;
}

}  // namespace

// ---- Conn ----

Conn::Conn(int f) : fd(f) {
    // Sockets from accept arrive blocking; making every Conn non-blocking lets read and write
    // return at once on would-block and leave the wait to poll.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The source's fd becomes -1, so its destructor leaves the moved socket open.
Conn::Conn(Conn&& o) noexcept : fd(o.fd), deadline(o.deadline), stop(o.stop) { o.fd = -1; }

Conn& Conn::operator=(Conn&& o) noexcept {
    if (this != &o) {
        // The socket this Conn already owns is closed first so it is not leaked.
        close();
        fd = o.fd;
        deadline = o.deadline;
        stop = o.stop;
        o.fd = -1;
    }
    return *this;
}

Conn::~Conn() { close(); }

void Conn::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

Status Conn::wait(short events, const char* op) {
    auto ready = pollUntil(fd, events, deadline, stop, op);
    if (!ready) return fail(ready.error());
    if (!*ready) return fail(timeoutError(op));
    return {};
}

Result<size_t> Conn::read(std::span<char> buf) {
    if (fd < 0) return fail(netError("read", EBADF));
    if (buf.empty()) return 0;
    for (;;) {
        // Stop and deadline are checked before each attempt, so a passed deadline fails the read
        // even when data is already waiting.
        if (stop && stop->stopped()) return fail(canceledError("read"));
        if (deadline && Clock::now() >= *deadline) return fail(timeoutError("read"));
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(netError("read", errno));
        if (auto st = wait(POLLIN, "read"); !st) return fail(st.error());
    }
}

Status Conn::write(std::span<const char> buf) {
    if (fd < 0) return fail(netError("write", EBADF));
    while (!buf.empty()) {
        if (stop && stop->stopped()) return fail(canceledError("write"));
        if (deadline && Clock::now() >= *deadline) return fail(timeoutError("write"));
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
        ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            // send may take only part of buf: 10000 bytes accepted as 6000 leave 4000 for the next
            // pass.
            buf = buf.subspan(static_cast<size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(netError("write", errno));
        if (auto st = wait(POLLOUT, "write"); !st) return fail(st.error());
    }
    return {};
}

namespace {

// The connection's other end; false when it cannot be told.
bool peerOf(int fd, sockaddr_storage& ss) {
    socklen_t len = sizeof ss;
    return fd >= 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
}

// The IP address in ss as text, an IPv4-mapped IPv6 address as IPv4; empty
// for another family.
std::string ipText(const sockaddr_storage& ss) {
    char text[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, text, sizeof text);
    } else if (ss.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
        else inet_ntop(AF_INET6, &a, text, sizeof text);
    }
    return text;
}

}  // namespace

std::string Conn::peerIP() const {
    sockaddr_storage ss{};
    return peerOf(fd, ss) ? ipText(ss) : "";
}

std::string Conn::peerAddr() const {
    sockaddr_storage ss{};
    return peerOf(fd, ss) ? addrText(ss) : "";
}

std::string addrText(const sockaddr_storage& ss) {
    std::string host = ipText(ss);
    if (host.empty()) return "";
    if (ss.ss_family == AF_INET) return hostPort(host, ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port));
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    // Only a host still in IPv6 form gets a zone; a mapped address printed as IPv4 has no ':' and
    // gets none.
    if (a.sin6_scope_id != 0 && host.find(':') != std::string::npos) {
        // The zone by its interface's name, or its number when it has none.
        char name[IF_NAMESIZE] = "";
        host += '%';
        // if_indextoname succeeds when the index names an interface, giving "fe80::1%eth0";
        // otherwise the number, as in "fe80::1%3".
        host += if_indextoname(a.sin6_scope_id, name) ? std::string(name) : std::to_string(a.sin6_scope_id);
    }
    return hostPort(host, ntohs(a.sin6_port));
}

std::string hostPort(std::string_view ip, int port) {
    if (ip.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", ip, port);
    return fmt::format("{}:{}", ip, port);
}

Result<Conn> connectTCP(std::string_view ip, int port, Duration timeout, const StopSignal* stop) {
    std::string op = "dial tcp " + hostPort(ip, port);
    SockAddr a;
    if (!makeAddr(ip, port, a)) return fail(Error{op + ": invalid address", ErrKind::Net});
    int fd = ::socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(netError(op, errno));
    // Wrapping the fd in a Conn at once means every early return below closes it through the
    // destructor.
    Conn c(fd);
    c.cancelOn(stop);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0) {
        // A non-blocking connect normally returns EINPROGRESS; the socket turns writable once the
        // handshake has finished or failed.
        if (errno != EINPROGRESS) return fail(netError(op, errno));
        auto ready = pollUntil(fd, POLLOUT, Clock::now() + timeout, stop, op);
        if (!ready) return fail(ready.error());
        if (!*ready) return fail(timeoutError(op));
        int err = 0;
        socklen_t len = sizeof err;
        // SO_ERROR holds the handshake's outcome: 0 on success, otherwise an errno such as
        // ECONNREFUSED.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) return fail(netError(op, err));
    }
    return c;
}

// ---- Listener ----

Listener::Listener(int f) : fd(f) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // getsockname gives the port actually bound, which is how a listener asked for port 0 learns
    // the one the system chose.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        if (ss.ss_family == AF_INET) boundPort = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        if (ss.ss_family == AF_INET6) boundPort = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
}

Listener::~Listener() { ::close(fd); }

void Listener::close() {
    // Shutting the socket down wakes a waiting accept(); the descriptor
    // itself stays valid until the destructor, so it is never reused under
    // the accepting task.
    closed = true;
    ::shutdown(fd, SHUT_RDWR);
}

Result<Conn> Listener::accept() {
    for (;;) {
        if (closed) return fail(Error{"accept: listener closed", ErrKind::Net});
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) return Conn(c);
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // After close() shuts the socket down, accept fails; with closed set, the loop goes round
        // once more and returns "listener closed" instead of the raw errno.
        if (closed) continue;
        return fail(netError("accept", errno));
    }
}

Result<std::unique_ptr<Listener>> listenTCP(int port, std::string_view ip) {
    SockAddr a;
    bool any = ip.empty();
    // Every address: one IPv6 socket that takes IPv4 too, or IPv4 alone
    // where the system has no IPv6.
    if (!makeAddr(any ? "::" : ip, port, a)) {
        return fail(Error{"listen tcp " + hostPort(ip, port) + ": invalid address", ErrKind::Net});
    }
    std::string op = "listen tcp " + (any ? fmt::format(":{}", port) : hostPort(ip, port));
    int fd = ::socket(a.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // EAFNOSUPPORT means the system lacks IPv6; only for the any-address case is the IPv4 wildcard
    // used instead.
    if (fd < 0 && any && (errno == EAFNOSUPPORT)) {
        makeAddr("0.0.0.0", port, a);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) return fail(netError(op, errno));
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Clearing IPV6_V6ONLY lets the "::" socket take IPv4 clients too, which arrive as IPv4-mapped
    // addresses.
    if (any && a.ss.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        ::close(fd);
        return fail(netError(op, err));
    }
    return std::make_unique<Listener>(fd);
}

// ---- BufReader ----

BufReader::BufReader(Reader& s, size_t sz) : src(s), buf(new char[sz]), size(sz) {}

Result<size_t> BufReader::read(std::span<char> out) {
    if (out.empty()) return 0;
    if (r == w) {
        // With the buffer empty and out at least a buffer's size, reading straight into out avoids
        // a copy.
        if (out.size() >= size) return src.read(out);
        auto n = src.read(std::span<char>(buf.get(), size));
        // An error or end of stream is passed up unchanged; r and w stay equal, so the next call
        // goes to the source again.
        if (!n || *n == 0) return n;
        r = 0;
        w = *n;
    }
    // Example: size 4096, a refill of 3000 bytes and out of 100: 100 are copied, r becomes 100,
    // and the next 2900 come from the buffer.
    size_t k = std::min(out.size(), w - r);
    std::memcpy(out.data(), buf.get() + r, k);
    r += k;
    return k;
}

Status BufReader::readFull(std::span<char> out) {
    size_t got = 0;
    while (got < out.size()) {
        auto n = read(out.subspan(got));
        if (!n) return fail(n.error());
        // A 0-byte read before any byte is a clean end of stream; after some bytes the data was
        // cut short.
        if (*n == 0) return fail(got == 0 ? eofError() : unexpectedEofError());
        got += *n;
    }
    return {};
}

// ---- BufWriter ----

BufWriter::BufWriter(Conn& d, size_t sz) : dst(d), buf(new char[sz]), size(sz) {}

Status BufWriter::write(std::span<const char> data) {
    while (!err && !data.empty()) {
        // Only when nothing is buffered, so bytes already buffered still go out ahead of data.
        if (n == 0 && data.size() >= size) {
            // Nothing buffered and more than a buffer's worth: skip the copy.
            if (auto st = dst.write(data); !st) err = st.error();
            break;
        }
        // Example: size 4096 with 4000 buffered and 200 new bytes: 96 fill the buffer, which is
        // flushed, and the other 104 are buffered on the next pass.
        size_t k = std::min(data.size(), size - n);
        std::memcpy(buf.get() + n, data.data(), k);
        n += k;
        data = data.subspan(k);
        // A failing flush sets err, which ends the loop and is returned below.
        if (n == size) flush();
    }
    if (err) return fail(*err);
    return {};
}

Status BufWriter::flush() {
    if (!err && n > 0) {
        if (auto st = dst.write(std::span<const char>(buf.get(), n)); !st) err = st.error();
        // The buffer is emptied even when the write failed; err then makes every later call fail
        // the same way.
        n = 0;
    }
    if (err) return fail(*err);
    return {};
}

}  // namespace qm
