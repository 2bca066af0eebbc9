/*
 * Builds the failure texts that the codecs return, range-checks integers for them, and writes
 * records out as text. A codec hands over the value it refused and what it wanted, and describe
 * renders the former, so type and value failures read alike. Reading failures go back to the
 * caller as text, while a value that cannot be written ends in broken_invariant.
 */
#include "kiv/json/record.hpp"

namespace kiv::json {

std::string invalid_type(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const Value& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string invalid_length(size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string list;
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", variant);
  if (expected.size() == 1) {
    list = fmt::format("`{}`", expected[0]);
  } else if (expected.size() == 2) {
    list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "one of ";
    for (size_t i = 0; i < expected.size(); ++i) list += fmt::format("{}`{}`", i ? ", " : "", expected[i]);
  }
  return fmt::format("unknown variant `{}`, expected {}", variant, list);
}

std::string struct_length_text(std::string_view name, size_t members) {
  return fmt::format("struct {} with {} element{}", name, members, members == 1 ? "" : "s");
}

// The dereference relies on broken_invariant not returning, since text is empty once writing has
// failed.
std::string compact_or_fault(const Value& value, std::string_view what) {
  auto text = write_compact(value);
  if (!text) broken_invariant(fmt::format("{} serializes", what));
  return std::move(*text);
}

std::string pretty_or_fault(const Value& value, std::string_view what) {
  auto text = write_pretty(value);
  if (!text) broken_invariant(fmt::format("{} serializes", what));
  return std::move(*text);
}

namespace detail {

// Unsigned is tested first because is_number_integer holds for both integer classes, and a large
// unsigned value read as int64_t would turn negative. With a max of 255, 255 passes, 300 is an
// invalid value and 1.0 is an invalid type, as floats are not converted.
ReadResult<uint64_t> read_unsigned(const Value& v, uint64_t max, std::string_view expecting) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > max) return std::unexpected(invalid_value(v, expecting));
    return u;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    // The sign test must guard the cast: -1 as uint64_t is the largest value and would pass a u64
    // limit.
    if (i < 0 || static_cast<uint64_t>(i) > max) return std::unexpected(invalid_value(v, expecting));
    return static_cast<uint64_t>(i);
  }
  return std::unexpected(invalid_type(v, expecting));
}

ReadResult<int64_t> read_signed(const Value& v, int64_t min, int64_t max, std::string_view expecting) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // Comparing as unsigned refuses numbers above the int64_t range before the cast could wrap
    // them.
    if (u > static_cast<uint64_t>(max)) return std::unexpected(invalid_value(v, expecting));
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < min || i > max) return std::unexpected(invalid_value(v, expecting));
    return i;
  }
  return std::unexpected(invalid_type(v, expecting));
}

}  // namespace detail
}  // namespace kiv::json
