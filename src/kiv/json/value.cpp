/*
 * Turns JSON text into values and back, and handles repeated keys, comparison and descriptions for
 * error texts. The parser drives RawBuilder through callbacks; it collects finished values in the
 * innermost open container until the root is complete, keeping repeated keys. parse then runs
 * dedupe_keys over that result, while parse_raw hands it out as it is. Parse and write failures
 * come back as return values rather than exceptions.
 */
#include "kiv/json/value.hpp"

#include <cmath>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"

namespace kiv::json {
namespace {

// Builds values bottom-up so no pointer into a growing container is ever held. Repeated keys are appended as
// separate members; `dedupe_keys` collapses them for generic use.
class RawBuilder {
 public:
  using string_t = Value::string_t;

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  // Non-negative integers arrive as unsigned, so a signed zero can only be "-0": keep it a float, as "-0"
  // is not an integer of any width.
  bool number_integer(Value::number_integer_t v) { return v == 0 ? put(Value(-0.0)) : put(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
  bool number_float(Value::number_float_t v, const string_t&) { return put(Value(v)); }
  bool string(string_t& v) { return put(Value(std::move(v))); }
  bool binary(Value::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(string_t& k) {
    // The key waits in the slot of the innermost open object until put moves it out with its
    // value. If that value is a container, open adds a new slot above, so the waiting key survives
    // everything nested inside.
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = strip_prefix(ex.what());
    return false;
  }

  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  static std::string strip_prefix(std::string_view what) {
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string_view::npos)
      what.remove_prefix(pos + 2);
    return std::string(what);
  }
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool open(Value container) {
    // The check runs before the push, so 128 containers may be open at once and the 129th is
    // refused. Returning false from a callback stops the parse.
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) return fail("recursion limit exceeded");
    stack_.push_back(std::move(container));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    // Both stacks are popped before put, so the finished container goes into its parent under the
    // parent's waiting key, or becomes the root when nothing is left open.
    Value done = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return put(std::move(done));
  }
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.is_array()) {
      top.get_ref<Array&>().push_back(std::move(v));
    } else {
      // Appends to the underlying vector because the ordered map's own insertion looks the key up
      // first and would not store a second copy.
      auto& members = static_cast<Object::Container&>(top.get_ref<Object&>());
      members.emplace_back(std::move(keys_.back()), std::move(v));
    }
    return true;
  }

  // Open containers, innermost last. keys_ grows and shrinks in step with it; the slot of an array
  // stays unused.
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  Value root_;
  std::string error_;
};

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Whole numbers keep one decimal so they still read as floats: 1e2 gives "100.0" and -0.0 gives
  // "-0.0".
  if (d == std::floor(d)) return fmt::format("{:.1f}", d);
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::expected<Value, std::string> parse_raw(std::string_view text) {
  // Has to be tested here, since the nlohmann parser silently skips a leading byte order mark.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("unexpected byte order mark"));
  RawBuilder builder;
  bool ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    std::string err = builder.error();
    return std::unexpected(err.empty() ? std::string("invalid JSON") : err);
  }
  return builder.take();
}

std::expected<Value, std::string> parse(std::string_view text) {
  auto v = parse_raw(text);
  if (v) dedupe_keys(*v);
  return v;
}

void dedupe_keys(Value& value) {
  if (value.is_array()) {
    for (auto& e : value) dedupe_keys(e);
    return;
  }
  if (!value.is_object()) return;
  auto& members = static_cast<Object::Container&>(value.get_ref<Object&>());
  bool repeated = false;
  // Compares keys pairwise without allocating, so an object with no repeats is left untouched; the
  // cost grows with the square of the member count.
  for (size_t i = 0; i < members.size() && !repeated; ++i)
    for (size_t j = i + 1; j < members.size(); ++j)
      if (members[i].first == members[j].first) {
        repeated = true;
        break;
      }
  if (repeated) {
    Object collapsed;
    // operator[] adds a key at its first appearance and later copies overwrite the value there:
    // {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
    for (auto& [k, v] : members) collapsed[k] = std::move(v);
    value = Value(std::move(collapsed));
  }
  // Goes through value again because members no longer refers to live data after the assignment
  // above. Recursing last also avoids work on copies that were dropped.
  for (auto& [k, v] : value.items()) dedupe_keys(v);
}

std::optional<std::string> repeated_key(const Value& value) {
  if (value.is_array()) {
    for (const auto& e : value)
      if (auto k = repeated_key(e)) return k;
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  const auto& members = static_cast<const Object::Container&>(value.get_ref<const Object&>());
  // The set holds views into the keys of value, so no key is copied unless it is returned. An
  // object's own keys are all checked before anything nested in them.
  std::unordered_set<std::string_view> keys;
  for (const auto& [k, v] : members)
    if (!keys.insert(k).second) return k;
  for (const auto& [k, v] : members)
    if (auto inner = repeated_key(v)) return inner;
  return std::nullopt;
}

std::optional<std::string> write_compact(const Value& value) {
  try {
    // With its default error handling, dump throws on a string that is not valid UTF-8; the catch
    // turns that into an empty result.
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> write_pretty(const Value& value) {
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

bool equal_unordered(const Value& a, const Value& b) {
  if (a.is_object() && b.is_object()) {
    // Equal sizes plus finding each key of a in b is enough only while neither object repeats a
    // key, so raw values should go through dedupe_keys first.
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      auto it = b.find(k);
      if (it == b.end() || !equal_unordered(v, *it)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!equal_unordered(a[i], b[i])) return false;
    return true;
  }
  // Scalars and pairs of different kinds end up here, so an object against an array compares
  // unequal.
  return a == b;
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Value::value_t::string: return "string " + debug_quote(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace kiv::json
