// The bytes that all stream logs of one host keep together. Every kept chunk is charged to the budget with a
// host-wide stamp of its arrival; past the limit the host's oldest chunks go first, whichever log holds them,
// so a flood on one stream cannot pin memory and a replay from an old `from_seq` starts at the oldest kept
// chunk exactly as past a log's count bound.
// Lock order: a log's lock, then the budget's; trim() runs with no log locked and takes one log at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace kiv::net {

inline constexpr size_t kStreamLogBytes = size_t{256} << 20;

class StreamLog;

class StreamLogBudget {
 public:
  explicit StreamLogBudget(size_t limit = kStreamLogBytes) : limit_(limit) {}

  size_t limit() const { return limit_; }
  size_t held() const;
  uint64_t next_stamp() { return next_stamp_.fetch_add(1); }

  // With the log's lock held. A chunk the log now keeps, and whether it became the log's oldest.
  void kept(uint64_t stamp, size_t bytes, bool front, const std::weak_ptr<StreamLog>& log);
  // A chunk the log let go of (its oldest), and the stamp of the log's new oldest chunk if any.
  void dropped(uint64_t stamp, size_t bytes, std::optional<uint64_t> next_front, const std::weak_ptr<StreamLog>& log);
  // A log that goes with what it still holds.
  void released(std::optional<uint64_t> front, size_t bytes);

  // With no log lock held: drops the host's oldest chunks until the kept bytes are within the limit.
  void trim();

 private:
  const size_t limit_;
  std::atomic<uint64_t> next_stamp_{0};
  mutable std::mutex mu_;
  size_t held_ = 0;
  // The oldest kept chunk of every log that keeps one, by stamp.
  std::map<uint64_t, std::weak_ptr<StreamLog>> fronts_;
};

}  // namespace kiv::net
