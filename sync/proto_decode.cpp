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

#include "sync/json.h"

#include <algorithm>
#include <istream>
#include <limits>
#include <streambuf>

namespace qm {

namespace {

// The event handler (nlohmann::json's SAX interface).
class MsgReader {
public:
    MsgReader(Msg& m, const FileSink& sink) : m(m), sink(sink) {}

    bool badType = false;  // a known key held a value of another type
    bool badJSON = false;  // the text is not JSON

    bool null() { return scalar(Value::Null); }
    bool boolean(bool v) {
        boolValue = v;
        return scalar(Value::Bool);
    }
    bool number_integer(int64_t v) {
        intValue = v;
        return scalar(Value::Int);
    }
    bool number_unsigned(uint64_t v) {
        if (v > uint64_t(std::numeric_limits<int64_t>::max())) return scalar(Value::Other);
        intValue = int64_t(v);
        return scalar(Value::Int);
    }
    bool number_float(double, const std::string&) { return scalar(Value::Other); }
    bool string(std::string& v) {
        textValue = &v;
        return scalar(Value::Text);
    }
    bool binary(std::vector<uint8_t>&) { return scalar(Value::Other); }

    bool start_object(std::size_t) {
        if (skipping()) return open();
        switch (at) {
        case At::Root:
            at = At::Msg;
            return true;
        case At::Msg:
            if (name == "files") {
                at = At::Files;
                return true;
            }
            if (known(name)) badType = true;
            return open();
        case At::Files:
            entry = Entry{};
            at = At::Entry;
            return true;
        case At::Entry:
            if (known(name)) badType = true;
            return open();
        }
        return true;
    }
    bool end_object() {
        if (skipping()) return close();
        switch (at) {
        case At::Entry:
            emit();
            at = At::Files;
            break;
        case At::Files:
            at = At::Msg;
            break;
        default:
            at = At::Root;
        }
        return true;
    }
    bool start_array(std::size_t) {
        if (skipping()) return open();
        if (at == At::Root || at == At::Files || known(name)) badType = true;
        return open();
    }
    bool end_array() { return close(); }
    bool key(std::string& k) {
        if (skipping()) return true;
        if (at == At::Files) path = std::move(k);
        else name = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        badJSON = true;
        return false;
    }

private:
    enum class At { Root, Msg, Files, Entry };
    enum class Value { Null, Bool, Int, Text, Other };

    bool skipping() const { return skip > 0; }
    bool open() {
        skip++;
        return true;
    }
    bool close() {
        skip--;
        return true;
    }

    // Whether the key names a field at the current level.
    bool known(const std::string& k) const {
        static const std::string msgKeys[] = {"t", "id", "nonce", "mac", "f", "p",
                                              "size", "mtime", "origin", "files", "err"};
        static const std::string entryKeys[] = {"s", "m", "d", "dir", "o"};
        if (at == At::Msg) return std::ranges::find(msgKeys, k) != std::end(msgKeys);
        if (at == At::Entry) return std::ranges::find(entryKeys, k) != std::end(entryKeys);
        return false;
    }

    bool scalar(Value v) {
        if (skipping()) return true;
        switch (at) {
        case At::Root:
            badType = true;  // the body is no object
            break;
        case At::Msg:
            msgField(v);
            break;
        case At::Files:
            // An entry may be null (an empty entry); nothing else but an object.
            if (v == Value::Null) {
                entry = Entry{};
                emit();
            } else {
                badType = true;
            }
            break;
        case At::Entry:
            entryField(v);
            break;
        }
        return true;
    }

    void text(Value v, std::string& out) {
        if (v == Value::Text) out = std::move(*textValue);
        else if (v != Value::Null) badType = true;
    }
    void number(Value v, int64_t& out) {
        if (v == Value::Int) out = intValue;
        else if (v != Value::Null) badType = true;
    }
    void flag(Value v, bool& out) {
        if (v == Value::Bool) out = boolValue;
        else if (v != Value::Null) badType = true;
    }

    void msgField(Value v) {
        if (name == "t") text(v, m.T);
        else if (name == "id") text(v, m.ID);
        else if (name == "nonce") text(v, m.Nonce);
        else if (name == "mac") text(v, m.MAC);
        else if (name == "f") text(v, m.F);
        else if (name == "p") text(v, m.P);
        else if (name == "size") number(v, m.Size);
        else if (name == "mtime") number(v, m.MTime);
        else if (name == "origin") text(v, m.Origin);
        else if (name == "err") text(v, m.Err);
        else if (name == "files" && v != Value::Null) badType = true;
    }

    void entryField(Value v) {
        if (name == "s") number(v, entry.Size);
        else if (name == "m") number(v, entry.MTime);
        else if (name == "d") flag(v, entry.Deleted);
        else if (name == "dir") flag(v, entry.Dir);
        else if (name == "o") text(v, entry.Origin);
    }

    // One entry is complete. Once the message is known to be invalid,
    // nothing more is kept.
    void emit() {
        if (badType) return;
        if (!storablePath(path)) {  // never a file's name: see storablePath
            path.clear();
            return;
        }
        if (sink) sink(std::move(path), std::move(entry));
        else m.Files.insert_or_assign(std::move(path), std::move(entry));
        path.clear();
    }

    Msg& m;
    const FileSink& sink;
    At at = At::Root;
    int64_t skip = 0;   // depth inside a value that is being skipped
    std::string name;   // the current key of the message or of an entry
    std::string path;   // the current key of "files"
    Entry entry;        // the entry being read
    bool boolValue = false;
    int64_t intValue = 0;
    std::string* textValue = nullptr;
};

Result<Msg> finish(Msg m, const MsgReader& r, bool parsed) {
    if (!parsed || r.badJSON) return fail("invalid JSON");
    if (r.badType) return fail("invalid message");
    return m;
}

// Exactly n bytes of a buffered reader, as a stream buffer for the JSON
// reader. A read error, or the stream ending early, ends the body and is
// kept for the caller.
class BodyBuf : public std::streambuf {
public:
    BodyBuf(BufReader& r, uint32_t n) : r(r), left(n) {}

    std::optional<Error> err;

    // Reads and drops whatever of the body has not been read.
    void drain() {
        setg(buf, buf, buf);
        while (!err && underflow() != traits_type::eof()) setg(buf, buf, buf);
    }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if (left == 0 || err) return traits_type::eof();
        auto n = r.read(std::span<char>(buf, std::min<size_t>(left, sizeof buf)));
        if (!n) {
            err = n.error();
            return traits_type::eof();
        }
        if (*n == 0) {
            // The header has been read: the stream ends inside a frame.
            err = unexpectedEofError();
            return traits_type::eof();
        }
        left -= uint32_t(*n);
        setg(buf, buf, buf + *n);
        return traits_type::to_int_type(buf[0]);
    }

private:
    BufReader& r;
    uint32_t left;
    char buf[16384];
};

}  // namespace

Result<Msg> decodeMsg(std::string_view body, const FileSink& sink) {
    Msg m;
    MsgReader r(m, sink);
    bool parsed = Json::sax_parse(body.begin(), body.end(), &r);
    return finish(std::move(m), r, parsed);
}

Result<Msg> readMsg(BufReader& r, uint32_t limit, const FileSink& sink) {
    unsigned char h[4];
    if (auto st = r.readFull(std::span<char>(reinterpret_cast<char*>(h), 4)); !st) {
        return fail(st.error());
    }
    uint32_t n = uint32_t{h[0]} << 24 | uint32_t{h[1]} << 16 | uint32_t{h[2]} << 8 | h[3];
    if (n > limit) return fail(Error{"message too large", ErrKind::Frame});

    BodyBuf body(r, n);
    std::istream in(&body);
    Msg m;
    MsgReader reader(m, sink);
    bool parsed = Json::sax_parse(in, &reader);
    // A body that is no JSON still ends where its length says, so that the
    // stream stays in step.
    if (!parsed && !body.err) body.drain();
    if (body.err) return fail(*body.err);
    auto done = finish(std::move(m), reader, parsed);
    if (!done) done.error().kind = ErrKind::Frame;
    return done;
}

}  // namespace qm
