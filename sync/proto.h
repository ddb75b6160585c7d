// The session protocol: frames, the one message record, the mutual
// challenge-response handshake and the client's requests.
//
// A frame is a 4-byte big-endian body length followed by the body, the
// compact JSON of one Msg. The server speaks first ("hello"); after the
// handshake the server answers the client's requests one at a time, in the
// order they came; a client may send file requests ahead of the replies.
// File contents are the only bytes outside a frame: exactly Size raw bytes
// right after a "file" header.
//
// Nothing here keeps shared state but a NonceBook, which has its own lock; a
// session belongs to the one task that made it.
#pragma once

#include "sync/conn.h"
#include "sync/entry.h"
#include "sync/error.h"
#include "sync/key.h"
#include "sync/stream.h"
#include "sync/task.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace qm {

// The largest frame body read from an authenticated peer (64 MiB).
inline constexpr uint32_t kMaxMessage = 64u << 20;
// The largest frame body read before a handshake has succeeded (64 KiB):
// a host that has proved nothing must not make us allocate more.
inline constexpr uint32_t kMaxHandshakeMessage = 64u << 10;
// The largest frame body read as a request after the handshake (32 KiB),
// which no valid request comes near: the longest names a folder ID of at most
// 64 bytes and a path of at most 4,096 bytes, and JSON may write each of their
// bytes as a six-byte escape ("\u002f"), 24,960 bytes in all, with the keys
// and the other fields well within the rest.
inline constexpr uint32_t kMaxRequest = 32u << 10;
// A peer's reason for a refusal ("err") is cut to this many bytes as it is
// decoded (cutText): it reaches log lines, status texts, the tray and the
// window, and the reasons a peer gives are a few words.
inline constexpr size_t kMaxPeerText = 200;
// Read and write buffers of a session.
inline constexpr size_t kSessionBuffer = 256u << 10;
// The most of a refused body that readFile reads off to keep the session.
inline constexpr int64_t kDrainLimit = 8 << 20;

inline constexpr Duration kConnectTimeout = std::chrono::seconds(5);
inline constexpr Duration kHandshakeTimeout = std::chrono::seconds(15);
inline constexpr Duration kIndexTimeout = std::chrono::seconds(60);   // an index request and its reply
inline constexpr Duration kFileTimeout = std::chrono::seconds(30);    // a file request and its header
inline constexpr Duration kBodyTimeout = std::chrono::seconds(30);  // each read or write of file contents

// The one record of the protocol. Every field but T is left out of the JSON
// when empty; the JSON keys are written in the order below.
struct Msg {
    std::string T;       // "t": the message type, always written
    std::string ID;      // "id": the sender's device ID
    std::string Nonce;   // "nonce": the sender's nonce
    std::string MAC;     // "mac": a proof
    std::string F;       // "f": a folder ID
    std::string P;       // "p": a relative path
    int64_t Size = 0;    // "size": a file's length
    int64_t MTime = 0;   // "mtime": a file's modification time, ns
    std::string Origin;  // "origin": device ID of the file's last change
    qm::Files Files;     // "files": a folder's index, keys in ascending byte order
    std::string Err;     // "err": the reason for a refusal

    bool operator==(const Msg&) const = default;
};

// The compact JSON body of m.
std::string encodeMsg(const Msg& m);

// Takes each entry of a message's "files" as the decoder meets it, in the
// order of the text (a path may come twice: the later entry counts). With no
// sink the entries go into Msg::Files.
using FileSink = std::function<void(std::string rel, Entry e)>;

// Reads a body: one JSON object; unknown keys are ignored, missing ones
// leave their field empty, and Err is cut to kMaxPeerText bytes. Fails with
// "invalid JSON" or, for a value of the wrong type, "invalid message". The
// body is read as a stream of events, never as a document tree; entries that
// the sink took before a failure count for nothing.
Result<Msg> decodeMsg(std::string_view body, const FileSink& sink = nullptr);

// Writes m as one frame and flushes. Write errors are returned unchanged.
Status writeMsg(BufWriter& w, const Msg& m);
// Writes m as one frame into w's buffer without flushing, so that what
// follows it (file contents) may leave in the same packets.
Status writeFrame(BufWriter& w, const Msg& m);
// Reads one frame. A body longer than limit fails with "message too large"
// before any of it is read, and a body that is not a message with the
// decoding error; both are of kind ErrKind::Frame, since the stream can no
// longer be trusted. The stream ending before the frame gives "EOF", within
// it "unexpected EOF"; read errors come back unchanged. The body is decoded
// as it arrives (as decodeMsg does), so that memory follows what the sink
// keeps, not the size of the frame.
Result<Msg> readMsg(BufReader& r, uint32_t limit = kMaxMessage, const FileSink& sink = nullptr);
// A sink that keeps nothing: for messages whose "files" are of no use.
void dropFiles(std::string rel, Entry e);

// 16 random bytes as 32 lower-case hex digits; fresh for every handshake.
std::string nonce();

// The nonces of one computer's handshakes under way, the server's and the
// client's alike, so that each nonce serves one handshake. A host in the
// middle that hands this computer's own challenge back to it (its server's
// "hello" to its client, or its client's "auth" to its server) is caught by
// it: a handshake refuses a nonce from the other end that is in the book.
//
// Lock: mu guards live; it is held only to add, remove or look up one nonce.
class NonceBook {
public:
    // A fresh nonce(), in the book until it is dropped.
    std::string issue();
    void drop(const std::string& n);
    bool has(const std::string& n);

private:
    std::mutex mu;
    std::set<std::string> live;
};

// Both handshake sides fail with an error of this kind (ErrKind::Auth) and
// text when a proof does not match: the other side holds another key.
extern const Error errAuth;

// Takes a file's entry (Size, MTime, Origin from its header) and a reader of
// exactly Size bytes of contents.
using Receiver = std::function<Status(const Entry&, Reader&)>;

// One authenticated connection. Every frame goes through r and w, and the
// server writes file contents through w as well (then w.flush()).
class session {
public:
    explicit session(Conn c);
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    Conn conn;
    BufReader r{conn, kSessionBuffer};
    BufWriter w{conn, kSessionBuffer};
    // The other side's device ID as its handshake message gave it.
    std::string peerID;

    // The client's time limits; tests may shorten them.
    Duration indexTimeout = kIndexTimeout;
    Duration fileTimeout = kFileTimeout;
    Duration bodyReadTimeout = kBodyTimeout;

    // The peer's index of a folder; empty when it has no entries. A refusal
    // comes back as an error whose text is the peer's reason. Leaves the
    // connection's deadline set to the index time limit.
    Result<Files> getIndex(const std::string& folder);
    // The same, handing each entry to each as it arrives; what each kept
    // counts for nothing when an error comes back.
    Status getIndex(const std::string& folder, const FileSink& each);

    // Fetches one file and hands its contents to recv: sendGet, then
    // readFile. A refusal comes back as an error whose text is the peer's
    // reason, and the session stays usable.
    Status getFile(const std::string& folder, const std::string& rel, const Receiver& recv);

    // Pipelined file requests. sendGet puts a "get" into the writer and
    // sends it (with any others still buffered) when flush is set; readFile
    // reads the reply to the oldest request not yet answered, since the
    // server answers in order. The caller bounds how many requests it sends
    // ahead: their replies wait in the connection until they are read.
    Status sendGet(const std::string& folder, const std::string& rel, bool flush = true);
    // Reads one reply and hands the contents to recv, which gets a reader of
    // exactly Size bytes. Whatever a successful recv leaves unread is read
    // and dropped, so the stream stands at the next reply.
    //
    // When the stream itself fails (an error or its early end while recv
    // reads), the connection is closed and the error comes back as
    // "transfer: <the stream's error>". When recv fails for a reason of its
    // own (the disk is full, say), its error comes back unchanged and the
    // body is read off, so later replies can still be read; a body with more
    // than kDrainLimit bytes left is not worth reading, and the connection is
    // closed instead (conn.isOpen() tells), for the caller to dial again.
    Status readFile(const Receiver& recv);

    // Sends "bye" (a failure is ignored) and closes the connection.
    void close();
};

// A handshake is refused with this text, nothing sent, when the other end
// hands this computer its own device ID or one of its own nonces: a host in
// the middle is reflecting our handshake back at us.
inline constexpr char kReflected[] = "reflected handshake";

// The server's side of the handshake on an accepted connection. The caller
// sets the connection's deadline first (kHandshakeTimeout) and clears or
// moves it afterwards. On failure the connection is closed: a wrong proof
// gives errAuth (after "err"/"auth" went out), a first message that is not
// "auth" with an ID and a nonce gives "bad auth message", and an "auth" with
// our own device ID, our own nonce or a nonce in book gives kReflected.
// book, when given, holds the server nonce while the handshake runs.
// proven, when given, is called with the client's device ID once its proof
// matched, before the "ok" that tells the client so goes out: from there
// the client may take the connection for a session.
using ProvenHook = std::function<void(const std::string& peerID)>;
Result<std::unique_ptr<session>> serverHandshake(Conn conn, std::string_view ownID, const Key& key,
                                                 NonceBook* book = nullptr, const ProvenHook& proven = {});

// The client's side on an open connection. A "hello" with our own device ID
// or a nonce in book is refused with kReflected, and one from any device ID
// but peerID (the device this client meant to reach) with "unexpected
// device", both before anything is sent. A malformed "hello" gives "bad
// hello", a wrong or missing server proof errAuth. On failure the connection
// is closed. book, when given, holds the client nonce while the handshake
// runs.
Result<std::unique_ptr<session>> clientHandshake(Conn conn, std::string_view ownID,
                                                 std::string_view peerID, const Key& key,
                                                 NonceBook* book = nullptr);

// Connects to a LAN address (else "refusing non-LAN address <ip>", nothing
// attempted) within kConnectTimeout and runs the client handshake within
// kHandshakeTimeout. The session comes back with no deadline set. When stop
// fires, the dial and every later wait of the session end at once.
Result<std::unique_ptr<session>> dial(std::string_view ip, int port, std::string_view ownID,
                                      std::string_view peerID, const Key& key,
                                      const StopSignal* stop = nullptr, NonceBook* book = nullptr);

}  // namespace qm
