// Reading a JSON object that holds a folder's index under its key "files"
// (a session message, a stored index file) as a stream of events: each entry
// goes to the reader's owner as soon as its object closes, so that a large
// index never exists as a document tree, nor as a whole text in memory.
#pragma once

#include "sync/entry.h"
#include "sync/json.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qm {

// One value as the reader met it. Other stands for an array or an object, a
// number that is no 64-bit signed integer, or binary data.
struct JsonValue {
    enum Kind { Null, Bool, Int, Text, Other } kind = Null;
    bool b = false;
    int64_t i = 0;
    std::string* s = nullptr;  // the reader's text, which a taker may move from
};

// Takes v into out when it has out's type. A null empties out when
// nullEmpties is set and leaves it alone otherwise; both succeed. A value of
// another type fails and leaves out alone.
bool take(const JsonValue& v, std::string& out, bool nullEmpties);
bool take(const JsonValue& v, int64_t& out, bool nullEmpties);
bool take(const JsonValue& v, bool& out, bool nullEmpties);

// How a key that comes twice in one entry is read.
enum class Repeats {
    Typed,  // every value must have the field's type; a null leaves the field as it was
    Last,   // as in a parsed object: only the last value counts, and a null empties the field
};

// What the outer object holds, told in the order of the text.
class IndexOwner {
public:
    // A key other than "files" and its value.
    virtual void field(const std::string& key, const JsonValue& v) = 0;
    // "files" opens an object (again, when the key comes twice).
    virtual void filesObject() = 0;
    // "files" holds anything else (Other for an array).
    virtual void filesValue(const JsonValue& v) = 0;
    // One entry of "files" is complete; ok is false when it is neither an
    // object nor null, or when one of its fields has the wrong type. Both
    // path and e may be moved from.
    virtual void entry(std::string& path, Entry& e, bool ok) = 0;

protected:
    ~IndexOwner() = default;
};

// The event handler (nlohmann::json's SAX interface). Keys of an entry that
// Entry does not have are ignored, whatever their values.
class IndexEvents {
public:
    IndexEvents(IndexOwner& owner, Repeats repeats) : owner(owner), repeats(repeats) {}

    bool notObject = false;  // the text is JSON but no object
    bool badJSON = false;    // the text is not JSON

    bool null() { return scalar({}); }
    bool boolean(bool v) { return scalar({.kind = JsonValue::Bool, .b = v}); }
    bool number_integer(int64_t v) { return scalar({.kind = JsonValue::Int, .i = v}); }
    bool number_unsigned(uint64_t v);
    bool number_float(double, const std::string&) { return scalar({.kind = JsonValue::Other}); }
    bool string(std::string& v) { return scalar({.kind = JsonValue::Text, .s = &v}); }
    bool binary(std::vector<uint8_t>&) { return scalar({.kind = JsonValue::Other}); }
    bool start_object(std::size_t);
    bool end_object();
    bool start_array(std::size_t);
    bool end_array() { return close(); }
    bool key(std::string& k);
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        badJSON = true;
        return false;
    }

private:
    enum class At { Root, Top, Files, Entry };

    bool open() {
        skip++;
        return true;
    }
    bool close() {
        skip--;
        return true;
    }
    // An array or object where none is read: it is skipped whole.
    bool container();
    bool scalar(const JsonValue& v);
    void entryField(const JsonValue& v);

    IndexOwner& owner;
    Repeats repeats;
    At at = At::Root;
    int64_t skip = 0;   // depth inside a value that is being skipped
    std::string name;   // the current key of the outer object or of an entry
    std::string path;   // the current key of "files"
    Entry entry;        // the entry being read
    unsigned bad = 0;   // a bit for each field of entry that has the wrong type
};

}  // namespace qm
