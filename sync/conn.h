// TCP connections with deadlines, the listening side, and buffered reading
// and writing over a connection.
//
// Errors: every failure of a socket call is a network error (ErrKind::Net)
// with the text "op: reason" ("read: connection reset by peer", "write: i/o
// timeout"). Readers report the end of a stream as a read of 0 bytes;
// BufReader::readFull turns it into the end-of-stream error "EOF"
// (ErrKind::Eof) or, in the middle of what it reads, "unexpected EOF"
// (ErrKind::UnexpectedEof).
#pragma once

#include "sync/error.h"
#include "sync/stream.h"
#include "sync/task.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace qm {

// The two end-of-stream errors.
Error eofError();
Error unexpectedEofError();

// A connected TCP socket; destroying it closes the socket.
//
// One deadline bounds reads and writes alike, as with a Go net.Conn: an
// absolute point in time that stays until a later call moves or clears it.
// A read or write that would wait past it fails with "<op>: i/o timeout"
// (ErrKind::Net, sys ETIMEDOUT); once it has passed, every read and write
// fails at once. A Conn belongs to one task at a time.
class Conn : public Reader {
public:
    Conn() = default;
    explicit Conn(int fd);  // takes over a connected socket
    Conn(Conn&& o) noexcept;
    Conn& operator=(Conn&& o) noexcept;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() override;

    void setDeadline(Clock::time_point t) { deadline = t; }
    void clearDeadline() { deadline.reset(); }

    // Reads what is there, up to buf.size() bytes, waiting for at least one;
    // 0 when the peer has ended the stream.
    Result<size_t> read(std::span<char> buf) override;
    // Writes all of buf.
    Status write(std::span<const char> buf);
    // Closes the socket; later reads and writes fail. Safe to repeat.
    void close();
    bool isOpen() const { return fd >= 0; }

    // The peer's IP address as text ("192.168.1.5", "fe80::1"); an IPv4
    // address in IPv6 form is given as IPv4. Empty when unknown.
    std::string peerIP() const;
    // The peer's address and port as addrText writes them; empty when unknown.
    std::string peerAddr() const;

private:
    Status wait(short events, const char* op);

    int fd = -1;
    std::optional<Clock::time_point> deadline;
};

// Connects to ip (IPv4 or IPv6 text) and port, giving up after timeout.
// Failures read "dial tcp <addr>: <reason>", addr being "1.2.3.4:80" or
// "[fe80::1]:80".
Result<Conn> connectTCP(std::string_view ip, int port, Duration timeout);

// "ip:port", the address in square brackets when it is IPv6.
std::string hostPort(std::string_view ip, int port);

// A socket address as IP and port joined by ":": "192.168.1.5:47771". An
// IPv6 address is put in square brackets, with its zone after a "%" inside
// them when it has one ("[fe80::1%eth0]:47771"); an IPv4 address in IPv6
// form is written as IPv4. Empty for other families.
std::string addrText(const sockaddr_storage& ss);

// A listening TCP socket.
//
// accept() is called by one task; close() may be called from any other task
// and makes a waiting accept() return the error "accept: listener closed".
// The socket is released when the Listener is destroyed, so keep it owned
// (std::shared_ptr) by the accepting task.
class Listener {
public:
    explicit Listener(int fd);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    // Waits for the next connection. Aborted handshakes and interrupted
    // waits are retried; other failures (too many open files) are returned.
    Result<Conn> accept();
    void close();
    // The port it is bound to.
    int port() const { return boundPort; }

private:
    const int fd;
    int boundPort = 0;
    std::atomic<bool> closed{false};
};

// Listens on port (0: any free port) on every address, IPv4 and IPv6, or
// on the one address ip when it is not empty. Failures read
// "listen tcp <addr>: <reason>".
Result<std::unique_ptr<Listener>> listenTCP(int port, std::string_view ip = {});

// A buffered reader over another reader.
class BufReader : public Reader {
public:
    BufReader(Reader& src, size_t size);

    // Serves buffered bytes first; reads that find the buffer empty and ask
    // for at least its size go straight to the source.
    Result<size_t> read(std::span<char> buf) override;
    // Fills buf completely: "EOF" when the stream ends before its first
    // byte, "unexpected EOF" when it ends after some; read errors unchanged.
    Status readFull(std::span<char> buf);

private:
    Reader& src;
    std::unique_ptr<char[]> buf;
    size_t size;
    size_t r = 0, w = 0;  // buffered bytes are buf[r, w)
};

// A buffered writer over a connection. After the first failure every write
// and flush returns that same error.
class BufWriter {
public:
    BufWriter(Conn& dst, size_t size);

    Status write(std::span<const char> data);
    // Writes out what is buffered.
    Status flush();

private:
    Conn& dst;
    std::unique_ptr<char[]> buf;
    size_t size;
    size_t n = 0;
    std::optional<Error> err;
};

}  // namespace qm
