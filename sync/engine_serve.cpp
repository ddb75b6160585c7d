// The serving half of the engine: the accept task, one task per connection
// that answers index and file requests, and the sending of one file.
#include "sync/engine.h"

#include "sync/beneath.h"
#include "sync/conn.h"
#include "sync/fileio.h"
#include "sync/log.h"
#include "sync/proto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace qm {

namespace {

constexpr size_t kChunk = 262144;

// Sends an error reply.
qm::Status refuse(session& s, const std::string& text) {
    Msg m;
    m.T = "err";
    m.Err = text;
    return writeMsg(s.w, m);
}

}  // namespace

void Engine::acceptLoop() {
    for (;;) {
        auto c = ln->accept();
        if (!c) {
            {
                std::lock_guard lk(mu);
                if (stopped) return;
            }
            stopping.sleepFor(std::chrono::milliseconds(200));
            continue;
        }
        std::string ip = c->peerIP();
        if (!isLAN(ip)) {
            logf("rejected connection from non-LAN address {}", ip);
            continue;  // the connection closes here
        }
        // The handshake's time runs from here, also while the connection
        // waits for a slot or its address's turn.
        startServing(slots.arrive(ip, std::move(*c), times.handshake));
    }
}

void Engine::slotClock() {
    while (!stopping.stopped()) startServing(slots.awaitTime());
}

void Engine::startServing(std::vector<servedConn> conns) {
    for (auto& a : conns) {
        tasks.start([this, a = std::make_shared<servedConn>(std::move(a))] {
            serve(*a);
            // A task that ends still in its handshake frees that slot.
            startServing(slots.ended(a->id));
        });
    }
}

void Engine::serve(servedConn& a) {
    Conn& c = a.conn;
    c.setDeadline(a.deadline);
    std::string me;
    Key k;
    {
        std::lock_guard lk(mu);
        me = cfg.DeviceID;
        k = key;
    }
    std::string from = c.peerAddr();
    // The connection counts as a session once the client's proof matched,
    // before the client hears so: from then on no handshake displaces it.
    auto hs = serverHandshake(std::move(c), me, k, &nonces,
                              [&](const std::string& peerID) { startServing(slots.handshakeOver(a.id, peerID)); });
    if (!hs) {
        startServing(slots.handshakeOver(a.id, ""));
        if (hs.error().kind != ErrKind::Auth) logf("handshake from {}: {}", from, hs.error().text);
        return;
    }
    session& s = **hs;
    auto lookup = [&](const std::string& id) -> std::shared_ptr<FolderState> {
        std::lock_guard lk(mu);
        auto it = folders.find(id);
        return it == folders.end() ? nullptr : it->second;
    };
    for (;;) {
        s.conn.setDeadline(Clock::now() + times.idle);
        // A larger frame is refused on its header, before any of it is read.
        auto m = readMsg(s.r, kMaxRequest, dropFiles);  // no request carries an index
        if (!m) return;
        if (m->T == "bye") return;
        if (m->T == "get") {
            auto fs = lookup(m->F);
            if (!fs || !safeRel(m->P)) {
                (void)refuse(s, "unknown file");
                continue;
            }
            if (!sendFile(s, *fs, m->P)) return;
        } else if (m->T == "index") {
            auto fs = lookup(m->F);
            if (!fs) {
                (void)refuse(s, "unknown folder");
                continue;
            }
            Msg reply;
            reply.T = "index";
            reply.Files = fs->snapshot();
            // What an earlier version took from a peer there may still be
            // recorded: it goes to no one.
            std::erase_if(reply.Files, [](const auto& f) { return !recordable(f.first, f.second.Dir); });
            if (!writeMsg(s.w, reply)) return;
        } else {
            (void)refuse(s, "unknown request");
        }
    }
}

qm::Status Engine::sendFile(session& s, FolderState& fs, const std::string& rel) {
    // A path that the scan never records is never sent, whatever the index
    // holds for it (an earlier version may have taken it from a peer).
    if (!recordable(rel, false)) return refuse(s, "no such file");
    Entry e;
    {
        std::lock_guard lk(fs.mu);
        auto it = fs.files.find(rel);
        if (it == fs.files.end() || it->second.Deleted || it->second.Dir) return refuse(s, "no such file");
        e = it->second;
    }
    // The index never records links, so none is followed below the root: a
    // link planted after the scan must not hand out a file from elsewhere.
    // Opening never waits: a named pipe put in the file's place would wait
    // for a writer for ever (and a device might do anything); only a regular
    // file is read.
    auto f = openBeneath(fs.root(), rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!f) return refuse(s, "cannot read file");
    struct stat st;
    if (::fstat(f->get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse(s, "cannot read file");
    int64_t mtime = mtimeNanos(st);
    if (st.st_size != e.Size || absDiff(mtime, e.MTime) >= kTimeTolerance) {
        fs.requestScan();
        return refuse(s, "file changed, try again");
    }

    Msg h;
    h.T = "file";
    h.Size = st.st_size;
    h.MTime = e.MTime;
    h.Origin = e.Origin;
    // The header goes out with the contents: a small file leaves in one send.
    if (auto w = writeFrame(s.w, h); !w) return w;

    auto buf = std::make_unique_for_overwrite<char[]>(size_t(std::min<int64_t>(h.Size, kChunk)));
    int64_t owed = h.Size;
    while (owed > 0) {
        s.conn.setDeadline(Clock::now() + kBodyTimeout);
        size_t want = static_cast<size_t>(std::min<int64_t>(owed, kChunk));
        ssize_t n = ::read(f->get(), buf.get(), want);
        if (n > 0) {
            if (auto w = s.w.write({buf.get(), size_t(n)}); !w) return w;
            owed -= n;
        }
        if (n <= 0 && owed > 0) {
            if (n < 0 && errno == EINTR) continue;
            return fail("short read");
        }
    }
    return s.w.flush();
}

}  // namespace qm
