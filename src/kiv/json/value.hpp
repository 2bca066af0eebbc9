// JSON values and the strict text reader and writers every store, payload and record goes through.
// Reader rules: a UTF-8 byte order mark is refused, nesting deeper than 128 levels is refused, strings must be
// valid UTF-8, nothing but whitespace may follow the value, and numbers keep their class (unsigned, signed,
// float; "-0" reads as the float -0.0, as "1.0" and "1e2" read as floats).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv::json {

using Value = nlohmann::ordered_json;
using Object = Value::object_t;
using Array = Value::array_t;

inline constexpr int kMaxDepth = 128;

// Parses text; an object that names a key twice keeps every copy, in text order (the "raw" form the
// record reader needs to refuse a repeated known key). Use only to feed `from_value`.
std::expected<Value, std::string> parse_raw(std::string_view text);

// Parses text into a generic value: a repeated key keeps its last value (at the first key's position).
std::expected<Value, std::string> parse(std::string_view text);

// Collapses repeated keys in place, recursively, keeping the last value of each.
void dedupe_keys(Value& value);

// The first key, in text order, that an object named twice, searching `value` and everything inside it; none
// when every object names each key once. For readers that refuse what `dedupe_keys` would collapse.
std::optional<std::string> repeated_key(const Value& value);

// Compact text; nullopt when a string is not valid UTF-8.
std::optional<std::string> write_compact(const Value& value);
// Two-space indented text, no line feed after the last brace; nullopt when a string is not valid UTF-8.
std::optional<std::string> write_pretty(const Value& value);

// Equality that ignores the member order of objects (arrays stay ordered). Numbers compare by value class
// as nlohmann does (1 equals 1.0).
bool equal_unordered(const Value& a, const Value& b);

// The reader's description of a found value: "null", "boolean `true`", "integer `-1`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& value);

}  // namespace kiv::json
