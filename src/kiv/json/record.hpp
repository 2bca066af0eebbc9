// Record mappings: a struct declares its JSON members once and gets a reader and a writer from that list.
//
//   struct InputReq {
//     uint64_t session_id = 0;
//     std::string data_b64;
//     std::optional<uint64_t> op_id;   // optional: a missing key and null both read as absent
//     bool ack = true;                 // Default: a missing key keeps the initializer; null is refused
//     static constexpr auto json_record = kiv::json::record<InputReq>("InputReq",
//         kiv::json::field("session_id", &InputReq::session_id),
//         kiv::json::field("data_b64", &InputReq::data_b64),
//         kiv::json::field("op_id", &InputReq::op_id),
//         kiv::json::field("ack", &InputReq::ack, kiv::json::Default));
//   };
//
// Reading (from an object): keys in any order; unknown keys skipped; a known key given twice fails
// ("duplicate field `k`"); each value must have the member's type and width; the first missing required member
// in declaration order fails ("missing field `k`"). Reading also accepts an array of the members in
// declaration order (the positional form): surplus values fail ("invalid length N, expected fewer elements in
// array"), missing trailing members take their defaults, a missing required one fails ("invalid length N,
// expected struct InputReq with 4 elements"). Anything else fails with "invalid type: F, expected struct InputReq".
// Writing: an object with every member in declaration order; an absent optional is null, or left out when the
// field carries OmitNone.
//
// Enumerations written as texts declare, in their namespace:
//   constexpr auto json_enum(AttachIntent) { return kiv::json::enum_def<AttachIntent>("AttachIntent",
//       {{AttachIntent::Viewer, "viewer"}, {AttachIntent::Control, "control"}, {AttachIntent::Take, "take"}}); }
// Other shapes specialise kiv::json::Codec<T> with `static Value write(const T&)`,
// `static ReadResult<T> read(const Value&)` and `static constexpr std::string_view expecting`.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/invariant.hpp"
#include "kiv/json/value.hpp"

namespace kiv::json {

template <class T>
using ReadResult = std::expected<T, std::string>;

template <class T>
using OrderedMap = nlohmann::ordered_map<std::string, T>;

enum FieldFlags : unsigned {
  None = 0,
  Default = 1u << 0,   // a missing key keeps the record's initializer (null is still refused)
  OmitNone = 1u << 1,  // an absent optional is left out when writing instead of written as null
  // A generic value member kept as read, repeated keys included, for the record reader it is handed on to (a
  // frame's payload, read as a request record later): that reader refuses a repeated known field.
  KeepRepeats = 1u << 2,
};

// ---- reader messages ----
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(const Value& found, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_length(size_t length, std::string_view expected);
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
// "struct X with N elements" / "struct X with 1 element"
std::string struct_length_text(std::string_view name, size_t members);

template <class T>
struct Codec;

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept HasRecord = requires { T::json_record; };
template <class T>
concept HasEnum = std::is_enum_v<T> && requires(T t) { json_enum(t); };

ReadResult<uint64_t> read_unsigned(const Value& v, uint64_t max, std::string_view expecting);
ReadResult<int64_t> read_signed(const Value& v, int64_t min, int64_t max, std::string_view expecting);

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else return "i64";
}
}  // namespace detail

// ---- field and record declarations ----
template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view name;
  M R::*member;
  unsigned flags;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member, unsigned flags = None) {
  return {name, member, flags};
}

template <class R, class... Fs>
struct RecordDef {
  std::string_view name;
  std::tuple<Fs...> fields;
  static constexpr size_t size = sizeof...(Fs);
};

template <class R, class... Fs>
constexpr RecordDef<R, Fs...> record(std::string_view name, Fs... fields) {
  return {name, std::tuple<Fs...>{fields...}};
}

template <class E, size_t N>
struct EnumDef {
  std::string_view name;
  std::array<std::pair<E, std::string_view>, N> variants;
  std::array<std::string_view, N> texts() const {
    std::array<std::string_view, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = variants[i].second;
    return out;
  }
};

template <class E, size_t N>
constexpr EnumDef<E, N> enum_def(std::string_view name, const std::pair<E, std::string_view> (&variants)[N]) {
  EnumDef<E, N> def{name, {}};
  for (size_t i = 0; i < N; ++i) def.variants[i] = variants[i];
  return def;
}

// ---- public entry points ----
template <class T>
ReadResult<T> from_value(const Value& value) {
  return Codec<T>::read(value);
}

// Strict text reading: the raw parse keeps repeated keys so a repeated known key is refused.
template <class T>
ReadResult<T> from_text(std::string_view text) {
  auto raw = parse_raw(text);
  if (!raw) return std::unexpected(raw.error());
  return Codec<T>::read(*raw);
}

template <class T>
Value to_value(const T& v) {
  return Codec<T>::write(v);
}

// The record's name, as its fault message names it ("NetDialed serializes").
template <detail::HasRecord T>
constexpr std::string_view record_name() {
  return T::json_record.name;
}

// Compact / pretty text of a value; a value that cannot be written is the broken invariant "<what> serializes".
std::string compact_or_fault(const Value& value, std::string_view what);
std::string pretty_or_fault(const Value& value, std::string_view what);

template <detail::HasRecord T>
std::string to_compact(const T& v) {
  return compact_or_fault(to_value(v), record_name<T>());
}
template <detail::HasRecord T>
std::string to_pretty(const T& v) {
  return pretty_or_fault(to_value(v), record_name<T>());
}

// ---- codecs of the member types ----
template <>
struct Codec<bool> {
  static constexpr std::string_view expecting = "a boolean";
  static Value write(bool v) { return Value(v); }
  static ReadResult<bool> read(const Value& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, expecting));
    return v.get<bool>();
  }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static constexpr std::string_view expecting = detail::int_name<T>();
  static Value write(T v) { return Value(v); }
  static ReadResult<T> read(const Value& v) {
    if constexpr (std::is_unsigned_v<T>) {
      auto r = detail::read_unsigned(v, std::numeric_limits<T>::max(), expecting);
      if (!r) return std::unexpected(r.error());
      return static_cast<T>(*r);
    } else {
      auto r = detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expecting);
      if (!r) return std::unexpected(r.error());
      return static_cast<T>(*r);
    }
  }
};

template <>
struct Codec<double> {
  static constexpr std::string_view expecting = "f64";
  static Value write(double v) { return Value(v); }
  static ReadResult<double> read(const Value& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, expecting));
    return v.get<double>();
  }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view expecting = "a string";
  static Value write(const std::string& v) { return Value(v); }
  static ReadResult<std::string> read(const Value& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, expecting));
    return v.get_ref<const std::string&>();
  }
};

// Opaque values: taken whole; a repeated key keeps its last value.
template <>
struct Codec<Value> {
  static constexpr std::string_view expecting = "any valid JSON value";
  static Value write(const Value& v) { return v; }
  static ReadResult<Value> read(const Value& v) {
    Value out = v;
    dedupe_keys(out);
    return out;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view expecting = Codec<T>::expecting;
  static Value write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Value(nullptr); }
  static ReadResult<std::optional<T>> read(const Value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Codec<T>::read(v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expecting = "a sequence";
  static Value write(const std::vector<T>& v) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(Codec<T>::write(e));
    return out;
  }
  static ReadResult<std::vector<T>> read(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, expecting));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = Codec<T>::read(e);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

namespace detail {
template <class MapT, class T>
ReadResult<MapT> read_map(const Value& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  MapT out;
  for (const auto& [k, e] : v.items()) {
    auto r = Codec<T>::read(e);
    if (!r) return std::unexpected(r.error());
    out.insert_or_assign(k, std::move(*r));
  }
  return out;
}
template <class MapT, class T>
Value write_map(const MapT& m) {
  Value out = Value::object();
  for (const auto& [k, e] : m) out[k] = Codec<T>::write(e);
  return out;
}
}  // namespace detail

// Sorted map: written in key byte order; a repeated key keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view expecting = "a map";
  static Value write(const std::map<std::string, T>& m) { return detail::write_map<std::map<std::string, T>, T>(m); }
  static ReadResult<std::map<std::string, T>> read(const Value& v) {
    return detail::read_map<std::map<std::string, T>, T>(v);
  }
};

// Insertion-ordered map: keeps the order read or built; a repeated key keeps its last value in its first place.
template <class T>
struct Codec<OrderedMap<T>> {
  static constexpr std::string_view expecting = "a map";
  static Value write(const OrderedMap<T>& m) { return detail::write_map<OrderedMap<T>, T>(m); }
  static ReadResult<OrderedMap<T>> read(const Value& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    OrderedMap<T> out;
    for (const auto& [k, e] : v.items()) {
      auto r = Codec<T>::read(e);
      if (!r) return std::unexpected(r.error());
      out[k] = std::move(*r);
    }
    return out;
  }
};

template <class E>
  requires detail::HasEnum<E>
struct Codec<E> {
  static constexpr auto def = json_enum(E{});
  static constexpr std::string_view expecting = def.name;
  static Value write(E e) {
    for (const auto& [value, text] : def.variants)
      if (value == e) return Value(std::string(text));
    broken_invariant(fmt::format("{} serializes", def.name));
  }
  static ReadResult<E> read(const Value& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, fmt::format("enum {}", def.name)));
    const auto& s = v.get_ref<const std::string&>();
    for (const auto& [value, text] : def.variants)
      if (text == s) return value;
    auto texts = def.texts();
    return std::unexpected(unknown_variant(s, texts));
  }
};

// The text of an enumeration variant, as written.
template <class E>
  requires detail::HasEnum<E>
std::string_view enum_text(E e) {
  for (const auto& [value, text] : Codec<E>::def.variants)
    if (value == e) return text;
  return {};
}

template <class R>
  requires detail::HasRecord<R>
struct Codec<R> {
  static constexpr auto& def = R::json_record;
  static constexpr size_t N = std::remove_cvref_t<decltype(def)>::size;

  static std::string expecting_text() { return fmt::format("struct {}", def.name); }

  template <class F>
  static constexpr bool has_default(const F& f) {
    return detail::is_optional<typename F::Member>::value || (f.flags & Default) != 0;
  }

  static Value write(const R& r) {
    Value out = Value::object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = typename std::remove_cvref_t<decltype(f)>::Member;
                const M& m = r.*(f.member);
                if constexpr (detail::is_optional<M>::value) {
                  if (!m.has_value() && (f.flags & OmitNone)) return;
                }
                out[std::string(f.name)] = Codec<M>::write(m);
              }(),
              ...);
        },
        def.fields);
    return out;
  }

  static ReadResult<R> read(const Value& v) {
    if (v.is_object()) return read_object(v);
    if (v.is_array()) return read_array(v);
    return std::unexpected(invalid_type(v, expecting_text()));
  }

  // Reads one member by index into `out`.
  template <size_t I>
  static std::optional<std::string> read_member(R& out, const Value& e) {
    const auto& f = std::get<I>(def.fields);
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    if constexpr (std::is_same_v<M, Value>) {
      if ((f.flags & KeepRepeats) != 0) {
        out.*(f.member) = e;
        return std::nullopt;
      }
    }
    auto r = Codec<M>::read(e);
    if (!r) return r.error();
    out.*(f.member) = std::move(*r);
    return std::nullopt;
  }

  // Reads the member at a run-time index (below N at both callers): one call through a table of the per-index
  // readers, not a chain of comparisons whose value is thrown away.
  template <size_t... I>
  static std::optional<std::string> read_member_at(size_t index, R& out, const Value& e, std::index_sequence<I...>) {
    using Reader = std::optional<std::string> (*)(R&, const Value&);
    static constexpr std::array<Reader, N> kReaders{&read_member<I>...};
    return kReaders[index](out, e);
  }

  static constexpr std::array<std::string_view, N> names() {
    return std::apply([](const auto&... f) { return std::array<std::string_view, N>{f.name...}; }, def.fields);
  }
  static constexpr std::array<bool, N> defaults() {
    return std::apply([](const auto&... f) { return std::array<bool, N>{has_default(f)...}; }, def.fields);
  }

  static ReadResult<R> read_object(const Value& v) {
    static constexpr auto kNames = names();
    static constexpr auto kDefaults = defaults();
    R out{};
    std::array<bool, N> seen{};
    for (const auto& [key, e] : v.items()) {
      size_t index = N;
      for (size_t i = 0; i < N; ++i)
        if (kNames[i] == key) {
          index = i;
          break;
        }
      if (index == N) continue;
      if (seen[index]) return std::unexpected(duplicate_field(key));
      seen[index] = true;
      if (auto err = read_member_at(index, out, e, std::make_index_sequence<N>{})) return std::unexpected(*err);
    }
    for (size_t i = 0; i < N; ++i)
      if (!seen[i] && !kDefaults[i]) return std::unexpected(missing_field(kNames[i]));
    return out;
  }

  static ReadResult<R> read_array(const Value& v) {
    static constexpr auto kDefaults = defaults();
    R out{};
    const size_t n = v.size();
    for (size_t i = 0; i < N; ++i) {
      if (i < n) {
        if (auto err = read_member_at(i, out, v[i], std::make_index_sequence<N>{})) return std::unexpected(*err);
      } else if (!kDefaults[i]) {
        return std::unexpected(invalid_length(i, struct_length_text(def.name, N)));
      }
    }
    if (n > N) return std::unexpected(invalid_length(n, "fewer elements in array"));
    return out;
  }
};

}  // namespace kiv::json
