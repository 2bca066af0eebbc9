// The info.json fields a session's subscribers decide (driven_by, viewer_count), written for the session's
// perch by a worker of their own, so the perch's .info.lock, which any local reader of the file can hold, is
// never waited for while a lock a client needs is held. The log's holders say what the fields must become
// (`want`, which never waits); the worker writes the latest wanted values in one update whose lock wait is
// bounded. A lock held past it puts the update off, said on stderr: what it would have written is kept (unless
// wanted anew meanwhile) and tried again after a pause, until written or the session lets the recorder go, so
// the file converges. Lock: `mu_` is a leaf (lock_ranks.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kiv/broker/lock_ranks.hpp"

namespace kiv::broker {

// How long a request that changed the fields waits for them to be written before it answers.
inline constexpr std::chrono::milliseconds kInfoSettleWait{250};
// The pause before a put-off update is tried again.
inline constexpr std::chrono::milliseconds kInfoRetryPause{200};

class InfoRecorder : public std::enable_shared_from_this<InfoRecorder> {
 public:
  explicit InfoRecorder(std::filesystem::path perch) : perch_(std::move(perch)) {}

  void want_driven_by(std::optional<std::string> by);
  void want_viewer_count(uint32_t count);
  // Waits up to `limit` until what was wanted so far is written (or put off); true when it was.
  bool settle(std::chrono::milliseconds limit = kInfoSettleWait);

 private:
  void wanted();  // under mu_: counts the change and starts the worker unless it runs
  void work();

  const std::filesystem::path perch_;
  RankedMutex<kInfoRecorderRank> mu_;
  ConditionFor<decltype(mu_)> done_;
  std::optional<std::optional<std::string>> driven_by_;
  std::optional<uint32_t> viewer_count_;
  uint64_t wanted_ = 0;
  uint64_t written_ = 0;
  bool working_ = false;
};

using InfoRecorderPtr = std::shared_ptr<InfoRecorder>;

}  // namespace kiv::broker
