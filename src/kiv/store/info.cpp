/*
 * Turns info.json into a typed record and back, and derives an agent's liveness from it. Readers
 * take no lock and retry a failed read or parse at once. The setters go through update_info, which
 * holds .info.lock from before the read until write_info has replaced the file. write_info itself
 * does not take that lock, so a direct call can overwrite a concurrent update.
 */
#include "kiv/store/info.hpp"

#include <sys/stat.h>

#include <tuple>
#include <utility>

#include "kiv/platform/file_lock.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/json_file.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/private_path.hpp"

namespace kiv::json {

Value Codec<kiv::store::PidValue>::write(const kiv::store::PidValue& p) {
  if (auto* num = std::get_if<kiv::store::PidValue::Num>(&p.v)) return Value(num->value);
  return Value(std::get<kiv::store::PidValue::Text>(p.v).value);
}

// The number form is tried first. A number the uint32_t codec refuses is not a string either, so
// it ends in the error.
ReadResult<kiv::store::PidValue> Codec<kiv::store::PidValue>::read(const Value& v) {
  if (auto num = Codec<uint32_t>::read(v)) return kiv::store::PidValue{kiv::store::PidValue::Num{*num}};
  if (v.is_string()) return kiv::store::PidValue{kiv::store::PidValue::Text{v.get<std::string>()}};
  return std::unexpected(std::string("data did not match any variant of untagged enum PidValue"));
}

}  // namespace kiv::json

namespace kiv::store {

namespace fs = std::filesystem;

namespace {
constexpr int kReadAttempts = 5;
constexpr std::string_view kLockName = ".info.lock";

// What tells one version of info.json from the next: each write replaces the file.
using FileStamp = std::tuple<ino_t, int64_t, int64_t, off_t>;

// A file that cannot be examined gives the all-zero stamp, so its appearing or vanishing also
// counts as a change.
FileStamp file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
}
}  // namespace

InfoJson InfoJson::make(std::string id, std::string started, uint32_t pid, std::string session_id,
                        std::string state) {
  InfoJson r;
  r.id = std::move(id);
  r.started = std::move(started);
  r.pid = PidValue{PidValue::Num{pid}};
  r.session_id = std::move(session_id);
  r.state = std::move(state);
  return r;
}

kiv::json::ReadResult<InfoJson> info_from_text(std::string_view text) {
  auto raw = kiv::json::parse_raw(text);
  if (!raw) return std::unexpected(raw.error());
  // An array of 8 elements is refused here, while one of 9 goes on to from_value; objects skip the
  // length check.
  if (raw->is_array() && raw->size() < kInfoJsonMinPositional)
    return std::unexpected(kiv::json::invalid_length(raw->size(), "struct InfoJson with 20 elements"));
  return kiv::json::from_value<InfoJson>(*raw);
}

IoResult<void> write_info(const fs::path& dir, const InfoJson& record) {
  auto text = kiv::json::write_compact(kiv::json::to_value(record));
  // Encoding comes before the write, so a record that cannot be encoded leaves the old info.json
  // in place.
  if (!text) return std::unexpected(IoError::invalid_data("string is not valid UTF-8"));
  if (auto ours = check_private_path(dir); !ours) return ours;
  return write_atomic(info_path(dir), *text);
}

std::optional<InfoJson> read_info(const fs::path& dir) {
  const fs::path path = info_path(dir);
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    auto text = read_file_text(path);
    // A missing file uses up its attempts like a damaged one; there is no pause between them.
    if (!text) continue;
    if (auto record = info_from_text(*text)) return std::move(*record);
  }
  return std::nullopt;
}

std::optional<kiv::json::Value> read_info_value(const fs::path& dir) {
  const fs::path path = info_path(dir);
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    auto text = read_file_text(path);
    if (!text) continue;
    if (auto value = kiv::json::parse(*text)) return std::move(*value);
  }
  return std::nullopt;
}

// Works on the plain JSON value, so a status can be read even from an object that lacks members
// InfoJson requires.
std::optional<std::string> read_status(const fs::path& dir) {
  auto value = read_info_value(dir);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("status");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

IoResult<void> update_info(const fs::path& dir, const std::function<void(InfoJson&)>& change) {
  if (auto ours = check_private_path(dir); !ours) return ours;
  // Writers taking turns replace info.json, so a changing file tells a busy lock from one somebody sits on.
  auto progressed = [path = info_path(dir), last = file_stamp(info_path(dir))]() mutable {
    auto now = file_stamp(path);
    // Stores the new stamp and compares the previous one with it, so each call reports a change
    // since the call before.
    return std::exchange(last, now) != now;
  };
  auto lock = platform::lock_file_exclusive(dir / kLockName, platform::kFileLockWait, progressed);
  if (!lock) return std::unexpected(lock.error());
  // Read only once the lock is held: a record read earlier could miss another updater's change,
  // and writing it back would undo that.
  auto record = read_info(dir);
  if (!record) return std::unexpected(IoError{IoKind::NotFound, "info.json absent or unreadable", {}});
  change(*record);
  return write_info(dir, *record);
}

IoResult<void> set_input_backpressure(const fs::path& dir, bool on) {
  // Off is stored as no value, which leaves the member out of the file instead of writing false.
  return update_info(dir, [on](InfoJson& r) { r.input_backpressure = on ? std::optional<bool>(true) : std::nullopt; });
}

IoResult<void> set_driven_by(const fs::path& dir, std::optional<std::string> driven_by) {
  return update_info(dir, [&driven_by](InfoJson& r) { r.driven_by = driven_by; });
}

IoResult<void> set_viewer_count(const fs::path& dir, uint32_t count) {
  return update_info(dir, [count](InfoJson& r) {
    // A count of 0 removes the member; 2 is written as 2.
    r.viewer_count = count > 0 ? std::optional<uint32_t>(count) : std::nullopt;
  });
}

bool agent_alive(std::string_view name, uint32_t pid, const fs::path& base) {
  if (auto dir = perch_dir_in(base, name)) {
    // A status that is present decides alone: with "idle", say, the answer is false even if the
    // pid is alive. The pid counts only when no perch directory or string status is found.
    if (auto status = read_status(*dir)) return *status == "online";
  }
  return pid_alive(pid);
}

bool pid_alive(uint32_t pid) { return platform::process_alive(pid); }

}  // namespace kiv::store
