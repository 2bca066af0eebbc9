// The session record info.json of a perch: created by write_info, read lock-free (whole-file replacement makes
// every read see one complete version), and changed one field at a time by update_info under an exclusive
// lock on the perch's .info.lock, which orders updates across threads and processes.
// Liveness of an agent: its record's status "online", else whether its pid names a live process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/base/io_error.hpp"
#include "kiv/json/record.hpp"
#include "kiv/json/value.hpp"

namespace kiv::store {

struct PidNum {
  uint32_t value = 0;
  bool operator==(const PidNum&) const = default;
};
struct PidText {
  std::string value;
  bool operator==(const PidText&) const = default;
};

// The pid member: a JSON number (Num) or a JSON string (Text), written back in the form it was read.
struct PidValue {
  using Num = PidNum;
  using Text = PidText;
  std::variant<Num, Text> v;
  bool operator==(const PidValue&) const = default;
};

}  // namespace kiv::store

namespace kiv::json {
template <>
struct Codec<kiv::store::PidValue> {
  static constexpr std::string_view expecting = "PidValue";
  static Value write(const kiv::store::PidValue& p);
  static ReadResult<kiv::store::PidValue> read(const Value& v);
};
}  // namespace kiv::json

namespace kiv::store {

struct PsycheHostError {
  std::string reason;
  std::string ts;
  uint32_t attempts = 0;
  bool operator==(const PsycheHostError&) const = default;
  static constexpr auto json_record = kiv::json::record<PsycheHostError>(
      "PsycheHostError", kiv::json::field("reason", &PsycheHostError::reason),
      kiv::json::field("ts", &PsycheHostError::ts), kiv::json::field("attempts", &PsycheHostError::attempts));
};

// `make` is the record of a freshly created session: the five required members, pid in number form.
struct InfoJson {
  std::string id;
  std::string started;
  PidValue pid;
  std::string session_id;
  std::string state;
  std::optional<uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<uint64_t> last_active_ms;
  std::optional<std::string> driven_by;
  std::optional<uint32_t> viewer_count;
  std::optional<std::string> rest_state;
  std::optional<uint64_t> dormant_since_ms;
  std::optional<uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<PsycheHostError> psyche_host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;

  static InfoJson make(std::string id, std::string started, uint32_t pid, std::string session_id,
                       std::string state);
  bool operator==(const InfoJson&) const = default;

  static constexpr auto json_record = kiv::json::record<InfoJson>(
      "InfoJson", kiv::json::field("id", &InfoJson::id), kiv::json::field("started", &InfoJson::started),
      kiv::json::field("pid", &InfoJson::pid), kiv::json::field("session_id", &InfoJson::session_id),
      kiv::json::field("state", &InfoJson::state),
      kiv::json::field("parent_pid", &InfoJson::parent_pid, kiv::json::OmitNone),
      kiv::json::field("cwd", &InfoJson::cwd, kiv::json::OmitNone),
      kiv::json::field("status", &InfoJson::status, kiv::json::OmitNone),
      kiv::json::field("last_active_ms", &InfoJson::last_active_ms, kiv::json::OmitNone),
      kiv::json::field("driven_by", &InfoJson::driven_by, kiv::json::OmitNone),
      kiv::json::field("viewer_count", &InfoJson::viewer_count, kiv::json::OmitNone),
      kiv::json::field("rest_state", &InfoJson::rest_state, kiv::json::OmitNone),
      kiv::json::field("dormant_since_ms", &InfoJson::dormant_since_ms, kiv::json::OmitNone),
      kiv::json::field("auto_suspend_after_ms", &InfoJson::auto_suspend_after_ms, kiv::json::OmitNone),
      kiv::json::field("resources", &InfoJson::resources, kiv::json::OmitNone),
      kiv::json::field("home_subnet", &InfoJson::home_subnet, kiv::json::OmitNone),
      kiv::json::field("adapter", &InfoJson::adapter, kiv::json::OmitNone),
      kiv::json::field("psyche_host_error", &InfoJson::psyche_host_error, kiv::json::OmitNone),
      kiv::json::field("controllable", &InfoJson::controllable, kiv::json::OmitNone),
      kiv::json::field("input_backpressure", &InfoJson::input_backpressure, kiv::json::OmitNone));
};

// The positional form must hold the first nine members, `id` to `last_active_ms`.
inline constexpr size_t kInfoJsonMinPositional = 9;

// Strict reading of info.json text (object or positional array).
kiv::json::ReadResult<InfoJson> info_from_text(std::string_view text);

// Compact JSON to <dir>/info.json through the atomic writer; the directory must exist. No lock.
IoResult<void> write_info(const std::filesystem::path& dir, const InfoJson& record);
// Up to five immediate attempts; nothing after the fifth failure.
std::optional<InfoJson> read_info(const std::filesystem::path& dir);
std::optional<kiv::json::Value> read_info_value(const std::filesystem::path& dir);
std::optional<std::string> read_status(const std::filesystem::path& dir);

// Read, change and write back under the exclusive lock on <dir>/.info.lock. A missing or unreadable record is
// the not-found error "info.json absent or unreadable" and is never overwritten.
IoResult<void> update_info(const std::filesystem::path& dir, const std::function<void(InfoJson&)>& change);
IoResult<void> set_input_backpressure(const std::filesystem::path& dir, bool on);
IoResult<void> set_driven_by(const std::filesystem::path& dir, std::optional<std::string> driven_by);
IoResult<void> set_viewer_count(const std::filesystem::path& dir, uint32_t count);

// The session's status "online" (exactly), or, without a status, pid_alive(pid).
bool agent_alive(std::string_view name, uint32_t pid, const std::filesystem::path& base);
bool pid_alive(uint32_t pid);

}  // namespace kiv::store

