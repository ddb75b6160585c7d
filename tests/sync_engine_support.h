// Helpers shared by the engine's tests: settings for a test engine, waiting
// for a condition, log capture, reading a served file, and a scripted peer
// that speaks the session protocol from a table.
#pragma once

#include "sync/conn.h"
#include "sync/engine.h"
#include "sync/log.h"
#include "sync/proto.h"
#include "tests/support/live_folder.h"
#include "tests/support/tmpdir.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

using namespace std::chrono_literals;

// Settings of a test computer whose data directory is dataDir.
inline Config testConfig(const std::string& dataDir, const std::string& name,
                         const std::string& passphrase, std::vector<Folder> folders = {}) {
    Config c;
    c.DeviceID = randomID();
    c.Name = name;
    c.Passphrase = passphrase;
    c.SetupDone = true;
    if (!folders.empty()) c.Folders = std::move(folders);
    c.path = dataDir + "/config.json";
    return c;
}

inline Folder testFolder(const std::string& path, const std::string& label, std::string id = "") {
    return Folder{id.empty() ? randomID() : id, label, path, ""};
}

// Writes a file whose modification time lies a minute in the past, so that
// the next scan records it at once.
inline void writeOld(const std::string& path, const std::string& content) {
    writeFile(path, content);
    setMTime(path, nowNanos() - 60'000'000'000LL);
}

inline std::shared_ptr<FolderState> folderOf(Engine& e, const std::string& id) {
    for (auto& fs : e.Folders())
        if (fs->ID == id) return fs;
    return nullptr;
}

// Waits until the folder's index holds a live entry for rel.
inline bool indexed(Engine& e, const std::string& id, const std::string& rel) {
    return waitFor([&] {
        auto fs = folderOf(e, id);
        if (!fs) return false;
        Files f = fs->snapshot();
        auto it = f.find(rel);
        return it != f.end() && !it->second.Deleted;
    });
}

// The record a peer's beacon would give for engine e, reached on loopback.
inline Peer peerOf(Engine& e, const std::string& ip = "127.0.0.1") {
    Peer p;
    p.ID = e.config().DeviceID;
    p.Name = e.config().Name;
    p.IP = ip;
    p.Port = e.sessionPort();
    for (auto& fs : e.Folders()) p.Folders.push_back({fs->ID, fs->Label, fs->Rel, fs->Gen()});
    return p;
}

// A receiver that reads a file's whole body into out and its header into got.
inline Receiver readAll(std::string& out, Entry& got) {
    return [&](const Entry& e, Reader& r) -> Status {
        got = e;
        char buf[1000];
        for (;;) {
            auto n = r.read(buf);
            if (!n) return fail(n.error());
            if (*n == 0) return {};
            out.append(buf, *n);
        }
    };
}

// A clock that tests move by hand: the engine measures peers' silence and
// back-offs by it.
struct HandClock {
    std::atomic<int64_t> ahead{0};  // nanoseconds
    void advance(Duration d) { ahead += d.count(); }
    EngineTimes times() {
        EngineTimes t;
        t.now = [this] { return Clock::now() + Duration(ahead.load()); };
        return t;
    }
};

// A file system of the given size mounted on dir while the object lives: a
// disk that fills up on demand. Needs root; fails the test when it cannot
// mount.
class SmallDisk {
public:
    SmallDisk(const std::string& dir, size_t bytes) : dir(dir) {
        std::string opts = "size=" + std::to_string(bytes);
        mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
        if (!mounted) ADD_FAILURE() << "cannot mount a tmpfs on " << dir << ": " << errnoText(errno);
    }
    ~SmallDisk() {
        if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted = false;

private:
    std::string dir;
};

// Collects log lines while it lives.
class LogCapture {
public:
    LogCapture() {
        setLogSink([this](std::string_view line) {
            std::lock_guard lk(mu);
            lines.emplace_back(line);
        });
    }
    ~LogCapture() { setLogSink(nullptr); }
    bool has(const std::string& part) {
        std::lock_guard lk(mu);
        for (auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    // The length of the longest line, prefix and newline included.
    size_t longest() {
        std::lock_guard lk(mu);
        size_t n = 0;
        for (auto& l : lines) n = std::max(n, l.size());
        return n;
    }
    int count(const std::string& part) { return int(matching(part).size()); }
    // The lines holding part, oldest first.
    std::vector<std::string> matching(const std::string& part) {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (auto& l : lines)
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }

private:
    std::mutex mu;
    std::vector<std::string> lines;
};

// A peer that speaks the session protocol from a script: it serves one index
// for every folder, and for each path either contents or a refusal. It
// counts connections and records the paths asked for; while held, it waits
// before answering any request, except for as many as allow lets through.
// index and replies are set up before the first connection; to change them
// later, use change(). setPassphrase changes the key that later handshakes
// prove; sessions already open go on.
class ScriptedPeer {
public:
    struct Reply {
        std::string body;        // the contents sent
        std::string refusal;     // when not empty, an "err" reply with this text
        bool cut = false;        // send the header and half the body, then drop the connection
        bool oversized = false;  // answer with a frame header announcing 2 GiB, and nothing after it
        bool drip = false;       // send the header and one byte, the rest only after finishBodies()
        int64_t mtime = 0;
    };

    std::string id = randomID();
    std::string name = "scripted";
    Files index;
    std::map<std::string, Reply> replies;
    // When set, the index reply is this message body as it stands, in place
    // of index: for what no Files map can hold (a path listed twice).
    std::optional<std::string> rawIndex;

    explicit ScriptedPeer(const std::string& passphrase, const std::string& ip = "127.0.0.1")
        : ip(ip), key(deriveKey(passphrase)) {
        auto l = listenTCP(0, ip);
        if (!l) {
            ADD_FAILURE() << l.error().text;
            return;
        }
        ln = std::shared_ptr<Listener>(std::move(*l));
        port = ln->port();
        std::thread([this, ln = ln, st = state] { acceptLoop(ln, st); }).detach();
    }
    ~ScriptedPeer() {
        ln->close();
        release();
        finishBodies();
        std::unique_lock lk(state->mu);
        state->cv.wait(lk, [&] { return state->loopDone; });
    }

    // A file entry as this peer's index records it.
    void addFile(const std::string& rel, const std::string& body, int64_t mtime) {
        index[rel] = Entry{static_cast<int64_t>(body.size()), mtime, false, false, id};
        replies[rel].body = body;
        replies[rel].mtime = mtime;
    }

    Peer peer(const std::string& folderID, int64_t gen) const {
        return Peer{id, name, ip, port, {{folderID, "Shared", "", gen}}, {}};
    }

    // Runs fn (which may change index and replies) while no request is answered.
    void change(const std::function<void()>& fn) {
        std::lock_guard lk(state->mu);
        fn();
    }

    void setPassphrase(const std::string& passphrase) {
        std::lock_guard lk(state->mu);
        key = deriveKey(passphrase);
    }

    void hold() {
        std::lock_guard lk(state->mu);
        state->held = true;
    }
    void release() {
        {
            std::lock_guard lk(state->mu);
            state->held = false;
        }
        state->cv.notify_all();
    }
    // While held, answers n more requests.
    void allow(int n) {
        {
            std::lock_guard lk(state->mu);
            state->allowed += n;
        }
        state->cv.notify_all();
    }
    // Waits until a request is waiting on the hold.
    bool waitHeld() {
        std::unique_lock lk(state->mu);
        return state->cv.wait_for(lk, 10s, [&] { return state->waiting > 0; });
    }
    int connections() {
        std::lock_guard lk(state->mu);
        return state->connections;
    }
    // Bodies of dripping replies sent in part and waiting for finishBodies.
    int midBody() {
        std::lock_guard lk(state->mu);
        return state->midBody;
    }
    // Lets every dripping reply, now and later, send the rest of its body.
    void finishBodies() {
        {
            std::lock_guard lk(state->mu);
            state->bodiesOpen = true;
        }
        state->cv.notify_all();
    }
    std::vector<std::string> asked() {
        std::lock_guard lk(state->mu);
        return state->asked;
    }
    // The paths asked for over connection n (counting from 1), in order.
    std::vector<std::string> askedOn(int n) {
        std::lock_guard lk(state->mu);
        return n >= 1 && size_t(n) <= state->askedOn.size() ? state->askedOn[n - 1] : std::vector<std::string>{};
    }

    int port = 0;
    const std::string ip;

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool held = false;
        int allowed = 0;  // requests let through while held
        int waiting = 0;
        int connections = 0;
        int midBody = 0;
        bool bodiesOpen = false;
        bool loopDone = false;
        std::vector<std::string> asked;
        std::vector<std::vector<std::string>> askedOn;  // by connection
    };

    void acceptLoop(std::shared_ptr<Listener> l, std::shared_ptr<State> st) {
        for (;;) {
            auto c = l->accept();
            if (!c) break;
            int n;
            {
                std::lock_guard lk(st->mu);
                n = ++st->connections;
                st->askedOn.resize(n);
            }
            serveOne(std::move(*c), *st, n);
        }
        {
            std::lock_guard lk(st->mu);
            st->loopDone = true;
        }
        st->cv.notify_all();
    }

    void serveOne(Conn c, State& st, int n) {
        Key k;
        {
            std::lock_guard lk(st.mu);
            k = key;
        }
        auto s = serverHandshake(std::move(c), id, k);
        if (!s) return;
        // The engine under test talks within seconds; a fault that leaves it
        // silent ends this connection instead of hanging the test.
        (*s)->conn.setDeadline(Clock::now() + 30s);
        for (;;) {
            auto m = readMsg((*s)->r);
            if (!m || m->T == "bye") return;
            Files files;
            std::optional<std::string> raw;
            std::optional<Reply> reply;
            {
                std::unique_lock lk(st.mu);
                if (m->T == "get") {
                    st.asked.push_back(m->P);
                    st.askedOn[n - 1].push_back(m->P);
                }
                st.waiting++;
                st.cv.notify_all();
                st.cv.wait(lk, [&] { return !st.held || st.allowed > 0; });
                if (st.held) st.allowed--;
                st.waiting--;
                if (m->T == "index") {
                    files = index;
                    raw = rawIndex;
                }
                if (auto it = replies.find(m->P); it != replies.end()) reply = it->second;
            }
            Msg r;
            if (m->T == "index" && raw) {
                uint32_t len = static_cast<uint32_t>(raw->size());
                const char head[4] = {char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
                if (!(*s)->w.write({head, 4}) || !(*s)->w.write(*raw) || !(*s)->w.flush()) return;
                continue;
            }
            if (m->T == "index") {
                r.T = "index";
                r.Files = std::move(files);
                if (!writeMsg((*s)->w, r)) return;
                continue;
            }
            if (!reply || !reply->refusal.empty()) {
                r.T = "err";
                r.Err = !reply ? "no such file" : reply->refusal;
                if (!writeMsg((*s)->w, r)) return;
                continue;
            }
            if (reply->oversized) {
                if (!(*s)->w.write(std::string_view("\x7f\xff\xff\xff", 4)) || !(*s)->w.flush()) return;
                continue;
            }
            r.T = "file";
            r.Size = static_cast<int64_t>(reply->body.size());
            r.MTime = reply->mtime;
            r.Origin = id;
            if (!writeMsg((*s)->w, r)) return;
            const std::string& b = reply->body;
            size_t n = reply->cut ? b.size() / 2 : b.size();
            size_t sent = 0;
            if (reply->drip && n > 1) {
                if (!(*s)->w.write({b.data(), 1}) || !(*s)->w.flush()) return;
                sent = 1;
                std::unique_lock lk(st.mu);
                st.midBody++;
                st.cv.notify_all();
                st.cv.wait(lk, [&] { return st.bodiesOpen; });
                st.midBody--;
            }
            if (!(*s)->w.write({b.data() + sent, n - sent}) || !(*s)->w.flush()) return;
            if (reply->cut) return;
        }
    }

    Key key;  // under state->mu once the accept loop runs
    std::shared_ptr<Listener> ln;
    std::shared_ptr<State> state = std::make_shared<State>();
};

}  // namespace qm::test
