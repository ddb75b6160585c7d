#include "sync/proto.h"

#include "sync/config.h"
#include "sync/json.h"
#include "sync/lan.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

namespace qm {

const Error errAuth{"authentication failed (different passphrase?)", ErrKind::Auth};

// ---- Messages and frames ----

namespace {
void appendKey(std::string& out, std::string_view key) {
    out += ",\"";
    out += key;
    out += "\":";
}

void appendText(std::string& out, std::string_view key, const std::string& v) {
    if (v.empty()) return;
    appendKey(out, key);
    appendQuoted(out, v);
}

void appendNumber(std::string& out, std::string_view key, int64_t v) {
    if (v == 0) return;
    appendKey(out, key);
    fmt::format_to(std::back_inserter(out), "{}", v);
}
}  // namespace

std::string encodeMsg(const Msg& m) {
    std::string out = "{\"t\":";
    appendQuoted(out, m.T);
    appendText(out, "id", m.ID);
    appendText(out, "nonce", m.Nonce);
    appendText(out, "mac", m.MAC);
    appendText(out, "f", m.F);
    appendText(out, "p", m.P);
    appendNumber(out, "size", m.Size);
    appendNumber(out, "mtime", m.MTime);
    appendText(out, "origin", m.Origin);
    if (!m.Files.empty()) {
        appendKey(out, "files");
        appendFiles(out, m.Files);
    }
    appendText(out, "err", m.Err);
    out += '}';
    return out;
}

Status writeMsg(BufWriter& w, const Msg& m) {
    if (auto s = writeFrame(w, m); !s) return s;
    return w.flush();
}

Status writeFrame(BufWriter& w, const Msg& m) {
    std::string body = encodeMsg(m);
    // A length that does not fit the header would put the stream out of step.
    if (body.size() > std::numeric_limits<uint32_t>::max()) return fail("message too large");
    auto n = static_cast<uint32_t>(body.size());
    const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                            static_cast<char>(n >> 8), static_cast<char>(n)};
    (void)w.write(header);  // the writer keeps its first error
    return w.write(body);
}

void dropFiles(std::string, Entry) {}

std::string nonce() { return randomHex(16); }

std::string NonceBook::issue() {
    std::string n = nonce();
    std::lock_guard lk(mu);
    live.insert(n);
    return n;
}

void NonceBook::drop(const std::string& n) {
    std::lock_guard lk(mu);
    live.erase(n);
}

bool NonceBook::has(const std::string& n) {
    std::lock_guard lk(mu);
    return live.contains(n);
}

// ---- Handshake ----

namespace {
// Constant time for strings of equal length; different lengths are unequal
// at once (the length of a proof is no secret).
bool sameProof(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// This handshake's own nonce: in the book, when there is one, for as long as
// the handshake runs.
struct OwnNonce {
    explicit OwnNonce(NonceBook* book) : book(book), n(book ? book->issue() : nonce()) {}
    ~OwnNonce() {
        if (book) book->drop(n);
    }
    OwnNonce(const OwnNonce&) = delete;
    OwnNonce& operator=(const OwnNonce&) = delete;

    // True when the other end's ID or nonce is one of ours.
    bool reflected(std::string_view ownID, const Msg& m) const {
        return m.ID == ownID || m.Nonce == n || (book && book->has(m.Nonce));
    }

    NonceBook* const book;
    const std::string n;
};
}  // namespace

Result<std::unique_ptr<session>> serverHandshake(Conn conn, std::string_view ownID, const Key& key,
                                                 NonceBook* book, const ProvenHook& proven) {
    auto s = std::make_unique<session>(std::move(conn));
    OwnNonce own(book);
    const std::string& serverNonce = own.n;
    if (auto st = writeMsg(s->w, Msg{.T = "hello", .ID = std::string(ownID), .Nonce = serverNonce});
        !st) {
        return fail(st.error());
    }
    auto auth = readMsg(s->r, kMaxHandshakeMessage);
    if (!auth) return fail(auth.error());
    if (auth->T != "auth" || auth->ID.empty() || auth->Nonce.empty()) return fail("bad auth message");
    // Checked before the proof, so that a reflected proof is never answered.
    if (own.reflected(ownID, *auth)) return fail(kReflected);
    std::string want = mac(key, {kClientLabel, serverNonce, auth->Nonce, auth->ID});
    if (!sameProof(want, auth->MAC)) {
        (void)writeMsg(s->w, Msg{.T = "err", .Err = "auth"});
        return fail(errAuth);
    }
    if (proven) proven(auth->ID);
    std::string proof = mac(key, {kServerLabel, auth->Nonce, serverNonce, ownID});
    if (auto st = writeMsg(s->w, Msg{.T = "ok", .MAC = proof}); !st) return fail(st.error());
    s->peerID = auth->ID;
    return s;
}

Result<std::unique_ptr<session>> clientHandshake(Conn conn, std::string_view ownID,
                                                 std::string_view peerID, const Key& key,
                                                 NonceBook* book) {
    auto s = std::make_unique<session>(std::move(conn));
    auto hello = readMsg(s->r, kMaxHandshakeMessage);
    if (!hello) return fail(hello.error());
    if (hello->T != "hello" || hello->Nonce.empty() || hello->ID.empty()) return fail("bad hello");
    OwnNonce own(book);
    const std::string& clientNonce = own.n;
    // No proof is made over our own challenge: that is what the host in the
    // middle would hand to our server.
    if (own.reflected(ownID, *hello)) return fail(kReflected);
    if (hello->ID != peerID) return fail("unexpected device");
    std::string proof = mac(key, {kClientLabel, hello->Nonce, clientNonce, ownID});
    if (auto st = writeMsg(s->w, Msg{.T = "auth", .ID = std::string(ownID), .Nonce = clientNonce,
                                     .MAC = proof});
        !st) {
        return fail(st.error());
    }
    auto ok = readMsg(s->r, kMaxHandshakeMessage);
    if (!ok) return fail(ok.error());
    if (ok->T != "ok") return fail(errAuth);
    std::string want = mac(key, {kServerLabel, clientNonce, hello->Nonce, hello->ID});
    if (!sameProof(want, ok->MAC)) return fail(errAuth);
    return s;
}

Result<std::unique_ptr<session>> dial(std::string_view ip, int port, std::string_view ownID,
                                      std::string_view peerID, const Key& key,
                                      const StopSignal* stop, NonceBook* book) {
    if (!isLAN(ip)) return fail(fmt::format("refusing non-LAN address {}", ip));
    auto c = connectTCP(ip, port, kConnectTimeout, stop);
    if (!c) return fail(c.error());
    c->setDeadline(Clock::now() + kHandshakeTimeout);
    auto s = clientHandshake(std::move(*c), ownID, peerID, key, book);
    if (!s) return fail(s.error());
    (*s)->conn.clearDeadline();
    return s;
}

// ---- Requests ----

session::session(Conn c) : conn(std::move(c)) {}

namespace {
// File contents: each read first moves the deadline to now + the session's
// body read time limit, so a body fails only after that long without
// progress, however long it is.
class deadlineReader : public Reader {
public:
    explicit deadlineReader(session& s) : s(s) {}
    Result<size_t> read(std::span<char> buf) override {
        s.conn.setDeadline(Clock::now() + s.bodyReadTimeout);
        return s.r.read(buf);
    }

private:
    session& s;
};

// Exactly left bytes of src. A source that ends sooner gives "unexpected
// EOF", so a cut body can never pass for a whole one. The first failure of
// the source is kept: after it the stream is out of step for good.
class limitedReader : public Reader {
public:
    limitedReader(Reader& src, int64_t n) : src(src), left(std::max<int64_t>(n, 0)) {}
    Result<size_t> read(std::span<char> buf) override {
        if (left == 0 || buf.empty()) return 0;
        if (broken) return fail(*broken);
        if (static_cast<uint64_t>(left) < buf.size()) buf = buf.first(static_cast<size_t>(left));
        auto n = src.read(buf);
        if (n && *n == 0) n = fail(unexpectedEofError());
        if (!n) {
            broken = n.error();
            return n;
        }
        left -= static_cast<int64_t>(*n);
        return n;
    }
    int64_t remaining() const { return left; }
    std::optional<Error> broken;

private:
    Reader& src;
    int64_t left;
};

// Reads and drops the rest of body.
void drain(limitedReader& body) {
    static constexpr size_t kDiscard = 64 << 10;
    auto scratch = std::make_unique_for_overwrite<char[]>(kDiscard);
    while (body.remaining() > 0 && body.read(std::span<char>(scratch.get(), kDiscard))) {
    }
}

// The reply to a request: a message of type want, or the peer's refusal
// (its text, exactly), or "unexpected reply". Index entries go to files.
Result<Msg> reply(session& s, std::string_view want, const FileSink& files) {
    auto m = readMsg(s.r, kMaxMessage, files);
    if (!m) return m;
    if (m->T == "err") return fail(m->Err);
    if (m->T != want) return fail("unexpected reply");
    return m;
}
}  // namespace

Status session::getIndex(const std::string& folder, const FileSink& each) {
    conn.setDeadline(Clock::now() + indexTimeout);
    if (auto st = writeMsg(w, Msg{.T = "index", .F = folder}); !st) return fail(st.error());
    auto m = reply(*this, "index", each);
    if (!m) return fail(m.error());
    return {};
}

Result<Files> session::getIndex(const std::string& folder) {
    Files files;
    auto got = getIndex(folder, [&](std::string rel, Entry e) { files.insert_or_assign(std::move(rel), std::move(e)); });
    if (!got) return fail(got.error());
    return files;
}

Status session::getFile(const std::string& folder, const std::string& rel, const Receiver& recv) {
    if (auto st = sendGet(folder, rel); !st) return st;
    return readFile(recv);
}

Status session::sendGet(const std::string& folder, const std::string& rel, bool flush) {
    conn.setDeadline(Clock::now() + fileTimeout);
    Msg m{.T = "get", .F = folder, .P = rel};
    if (auto st = flush ? writeMsg(w, m) : writeFrame(w, m); !st) return fail(st.error());
    return {};
}

Status session::readFile(const Receiver& recv) {
    conn.setDeadline(Clock::now() + fileTimeout);
    auto h = reply(*this, "file", dropFiles);
    if (!h) return fail(h.error());
    conn.clearDeadline();

    deadlineReader timed(*this);
    limitedReader body(timed, h->Size);
    auto st = recv(Entry{.Size = h->Size, .MTime = h->MTime, .Origin = h->Origin}, body);
    if (!st && !body.broken && body.remaining() > kDrainLimit) {
        conn.close();  // cheaper to dial again than to read it all
        return st;
    }
    // Drop what the receiver left (all of the body when it failed), so the
    // stream stands at the next reply. After a success a failure here shows
    // at the next request.
    drain(body);
    if (!st && body.broken) {
        // The stream stands somewhere inside the body: this connection can
        // carry nothing more.
        conn.close();
        Error e = wrap("transfer", *body.broken);
        if (e.kind == ErrKind::Other) e.kind = ErrKind::Transfer;  // the stream is gone all the same
        return fail(e);
    }
    return st;
}

void session::close() {
    (void)writeMsg(w, Msg{.T = "bye"});
    conn.close();
}

}  // namespace qm
