// Decoding message bodies as they are read: a JSON event reader fills the
// Msg field by field and hands each index entry to a sink as soon as its
// object closes, so a large index never exists as a document tree, nor as a
// whole body in memory.
//
// The checks are those of a field-by-field read of a parsed object: unknown
// keys (with values of any shape) are ignored, a missing key or a null leaves
// the field empty, a value of the wrong type (or an integer that does not
// fit 64 signed bits) fails with "invalid message", and text that is not
// valid JSON (invalid UTF-8 in strings included) with "invalid JSON". When a
// key comes twice, the later value wins; for "files" that holds path by
// path, since entries already handed to a sink cannot be taken back.
#include "sync/proto.h"

#include "sync/index_events.h"
#include "sync/reader_buf.h"
#include "sync/utf8.h"

#include <istream>

namespace qm {

namespace {

// The message's own fields and what becomes of its entries.
class MsgOwner : public IndexOwner {
public:
    MsgOwner(Msg& m, const FileSink& sink) : m(m), sink(sink) {}

    bool badType = false;  // a known key held a value of another type

    void field(const std::string& key, const JsonValue& v) override {
        bool ok = true;
        if (key == "t") ok = take(v, m.T, false);
        else if (key == "id") ok = take(v, m.ID, false);
        else if (key == "nonce") ok = take(v, m.Nonce, false);
        else if (key == "mac") ok = take(v, m.MAC, false);
        else if (key == "f") ok = take(v, m.F, false);
        else if (key == "p") ok = take(v, m.P, false);
        else if (key == "size") ok = take(v, m.Size, false);
        else if (key == "mtime") ok = take(v, m.MTime, false);
        else if (key == "origin") ok = take(v, m.Origin, false);
        else if (key == "err") {
            ok = take(v, m.Err, false);
            cutText(m.Err, kMaxPeerText);
        }
        if (!ok) badType = true;
    }
    void filesObject() override {}
    void filesValue(const JsonValue& v) override {
        if (v.kind != JsonValue::Null) badType = true;
    }
    // Once the message is known to be invalid, nothing more is kept. Sizes
    // are kept as sent, whatever they are: the pull fails a file whose size
    // no header could announce, rather than never hearing of it.
    void entry(std::string& path, Entry& e, bool ok) override {
        if (!ok) badType = true;
        if (badType || !storablePath(path)) return;  // never a file's name: see storablePath
        if (sink) sink(std::move(path), std::move(e));
        else m.Files.insert_or_assign(std::move(path), std::move(e));
    }

private:
    Msg& m;
    const FileSink& sink;
};

Result<Msg> finish(Msg m, const IndexEvents& r, const MsgOwner& o, bool parsed) {
    if (!parsed || r.badJSON) return fail("invalid JSON");
    if (r.notObject || o.badType) return fail("invalid message");
    return m;
}

}  // namespace

Result<Msg> decodeMsg(std::string_view body, const FileSink& sink) {
    Msg m;
    MsgOwner o(m, sink);
    IndexEvents r(o, Repeats::Typed);
    bool parsed = Json::sax_parse(body.begin(), body.end(), &r);
    return finish(std::move(m), r, o, parsed);
}

Result<Msg> readMsg(BufReader& r, uint32_t limit, const FileSink& sink) {
    unsigned char h[4];
    if (auto st = r.readFull(std::span<char>(reinterpret_cast<char*>(h), 4)); !st) {
        return fail(st.error());
    }
    uint32_t n = uint32_t{h[0]} << 24 | uint32_t{h[1]} << 16 | uint32_t{h[2]} << 8 | h[3];
    if (n > limit) return fail(Error{"message too large", ErrKind::Frame});

    ReaderBuf body(r, n);
    std::istream in(&body);
    Msg m;
    MsgOwner o(m, sink);
    IndexEvents reader(o, Repeats::Typed);
    bool parsed = Json::sax_parse(in, &reader);
    // A body that is no JSON still ends where its length says, so that the
    // stream stays in step.
    if (!parsed && !body.err) body.drain();
    if (body.err) return fail(*body.err);
    auto done = finish(std::move(m), reader, o, parsed);
    if (!done) done.error().kind = ErrKind::Frame;
    return done;
}

}  // namespace qm
