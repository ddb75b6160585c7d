// Small JSON helpers shared by the settings file, the index file, beacons and
// session messages. Writers are hand-made so that key order and layout are
// exactly ours; readers parse with nlohmann::json without exceptions and check
// every type, so hostile input gives a clean failure, never a crash.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

using Json = nlohmann::json;

// Appends s as a JSON string with standard escaping. Bytes that are not valid
// UTF-8 are written as U+FFFD, so the output is always valid JSON.
void appendQuoted(std::string& out, std::string_view s);

// Parses text as one JSON value; nullopt when it is not valid JSON
// (invalid UTF-8 inside strings included).
std::optional<Json> parseJSON(std::string_view text);

// Field readers for an object. A missing key or a null value leaves out
// unchanged and succeeds; a value of another type (or an integer that does
// not fit) fails.
bool readString(const Json& obj, const char* key, std::string& out);
bool readInt64(const Json& obj, const char* key, int64_t& out);
bool readBool(const Json& obj, const char* key, bool& out);

}  // namespace qm
