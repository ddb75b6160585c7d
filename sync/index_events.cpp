/*
 * Turns nlohmann::json SAX callbacks into calls on an IndexOwner, tracking the nesting level with
 * `at` (Root, Top, Files, Entry) and the depth of any container that is skipped with `skip`. Keys
 * go to `name` or to `path` depending on the level. Scalars at the top level go to field or
 * filesValue, and scalars inside an entry are typed into `entry` through take. When an entry's
 * object closes, it is reported with ok meaning no bit of `bad` is set; a non-object entry is
 * reported at once with an empty Entry.
 */
#include "sync/index_events.h"

#include <limits>
#include <utility>

namespace qm {

namespace {

template <class T, class Get>
bool takeKind(const JsonValue& v, JsonValue::Kind kind, T& out, bool nullEmpties, Get get) {
    if (v.kind == kind) {
        out = get();
        return true;
    }
    if (v.kind != JsonValue::Null) return false;
    if (nullEmpties) out = T{};
    return true;
}

}  // namespace

bool take(const JsonValue& v, std::string& out, bool nullEmpties) {
    // The getter moves the parser's string out of *v.s instead of copying it.
    return takeKind(v, JsonValue::Text, out, nullEmpties, [&] { return std::move(*v.s); });
}

bool take(const JsonValue& v, int64_t& out, bool nullEmpties) {
    return takeKind(v, JsonValue::Int, out, nullEmpties, [&] { return v.i; });
}

bool take(const JsonValue& v, bool& out, bool nullEmpties) {
    return takeKind(v, JsonValue::Bool, out, nullEmpties, [&] { return v.b; });
}

bool IndexEvents::number_unsigned(uint64_t v) {
    // Values above the int64 maximum, such as 2^63, are reported as Other, so a field that expects
    // an integer fails on them instead of wrapping to a negative number.
    if (v > uint64_t(std::numeric_limits<int64_t>::max())) return scalar({.kind = JsonValue::Other});
    return scalar({.kind = JsonValue::Int, .i = int64_t(v)});
}

bool IndexEvents::start_object(std::size_t) {
    // Inside a skipped container only the depth is counted; the matching end_object calls close.
    if (skip > 0) return open();
    switch (at) {
    case At::Root:
        at = At::Top;
        return true;
    case At::Top:
        // An object under any top key other than "files" reaches the owner as Other and is then
        // skipped whole.
        if (name != "files") return container();
        owner.filesObject();
        at = At::Files;
        return true;
    case At::Files:
        // Each entry starts from default values and no bad bits, so nothing carries over from the
        // previous entry.
        entry = Entry{};
        bad = 0;
        at = At::Entry;
        return true;
    case At::Entry:
        // A nested object in an entry field is reported as Other, which fails a known field, and
        // is then skipped.
        return container();
    }
    return true;
}

bool IndexEvents::end_object() {
    if (skip > 0) return close();
    switch (at) {
    case At::Entry:
        owner.entry(path, entry, bad == 0);
        at = At::Files;
        break;
    case At::Files:
        at = At::Top;
        break;
    default:
        at = At::Root;
    }
    return true;
}

bool IndexEvents::start_array(std::size_t) {
    if (skip > 0) return open();
    return container();
}

bool IndexEvents::container() {
    // Reporting Other before skipping lets the handler for the current key see that a container
    // was there.
    scalar({.kind = JsonValue::Other});
    return open();
}

bool IndexEvents::key(std::string& k) {
    if (skip > 0) return true;
    // Under "files" the keys are entry paths; at every other level they name a field.
    if (at == At::Files) path = std::move(k);
    else name = std::move(k);
    return true;
}

bool IndexEvents::scalar(const JsonValue& v) {
    if (skip > 0) return true;
    switch (at) {
    case At::Root:
        notObject = true;
        break;
    case At::Top:
        if (name == "files") owner.filesValue(v);
        else owner.field(name, v);
        break;
    case At::Files: {
        // An entry may be null (an empty entry); nothing else but an object.
        Entry empty;
        // A null entry is reported as ok; any other scalar there gives ok false.
        owner.entry(path, empty, v.kind == JsonValue::Null);
        break;
    }
    case At::Entry:
        entryField(v);
        break;
    }
    return true;
}

void IndexEvents::entryField(const JsonValue& v) {
    // With Last, a good value clears the field's bad bit, so only the final occurrence decides:
    // "s":"x","s":5 ends ok. With Typed the bit stays set, and that entry is not ok. Unknown names
    // keep bit 0 and change nothing.
    bool last = repeats == Repeats::Last;
    unsigned bit = 0;
    bool ok = true;
    if (name == "s") bit = 1, ok = take(v, entry.Size, last);
    else if (name == "m") bit = 2, ok = take(v, entry.MTime, last);
    else if (name == "d") bit = 4, ok = take(v, entry.Deleted, last);
    else if (name == "dir") bit = 8, ok = take(v, entry.Dir, last);
    else if (name == "o") bit = 16, ok = take(v, entry.Origin, last);
    if (!ok) bad |= bit;
    else if (last) bad &= ~bit;
}

}  // namespace qm
