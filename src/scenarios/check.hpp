// How a scenario fails: an assertion on two values (its message, when it has one, and both values' text
// forms), an expectation on a result or an optional value (the expectation text followed by the error), or an
// explicit failure. Each throws ScenarioFailure, which the harness turns into a failed verdict.
#pragma once

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kiv::scenarios {

struct ScenarioFailure {
  std::string report;
};

[[noreturn]] void fail(std::string message);

// The text form of a text in a report: quoted, with quotes, backslashes and control characters escaped.
std::string quote_text(std::string_view text);

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
concept HasToStringAdl = requires(const T& v) { std::string(to_string(v)); };
template <class T>
concept HasToStringMember = requires(const T& v) { std::string(v.to_string()); };
}  // namespace detail

// Text forms: texts quoted, numbers in decimal, enumerations by their to_string (variant names), lists in
// brackets.
template <class T>
std::string show(const T& value);

template <class T>
std::string show_list(const std::vector<T>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += show(values[i]);
  }
  return out + "]";
}

template <class T>
std::string show(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return quote_text(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return fmt::format("{}", value);
  } else if constexpr (detail::IsOptional<T>::value) {
    return value ? show(*value) : std::string("none");
  } else if constexpr (detail::HasToStringAdl<T>) {
    return std::string(to_string(value));
  } else if constexpr (requires { value.size(); value[0]; typename T::value_type; }) {
    return show_list(std::vector<typename T::value_type>(value.begin(), value.end()));
  } else {
    static_assert(sizeof(T) == 0, "no text form for this type");
  }
}

// The display text of an error value.
template <class E>
std::string error_text(const E& error) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return std::string(std::string_view(error));
  } else if constexpr (detail::HasToStringMember<E>) {
    return std::string(error.to_string());
  } else if constexpr (detail::HasToStringAdl<E>) {
    return std::string(to_string(error));
  } else {
    return fmt::format("{}", error);
  }
}

std::string assertion_report(std::string_view message, std::string_view left, std::string_view right);

template <class A, class B>
void assert_eq(const A& left, const B& right, std::string_view message = {}) {
  if (left == right) return;
  throw ScenarioFailure{assertion_report(message, show(left), show(right))};
}

template <class T, class E>
T expect(std::expected<T, E> result, std::string_view text) {
  if (!result) throw ScenarioFailure{fmt::format("{}: {}", text, error_text(result.error()))};
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <class T>
T expect(std::optional<T> value, std::string_view text) {
  if (!value) throw ScenarioFailure{std::string(text)};
  return std::move(*value);
}

}  // namespace kiv::scenarios
