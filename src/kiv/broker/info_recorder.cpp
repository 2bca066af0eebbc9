#include "kiv/broker/info_recorder.hpp"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/invariant.hpp"
#include "kiv/broker/threads.hpp"
#include "kiv/store/info.hpp"

namespace kiv::broker {

void InfoRecorder::want_driven_by(std::optional<std::string> by) {
  std::lock_guard lock(mu_);
  driven_by_ = std::move(by);
  wanted();
}

void InfoRecorder::want_viewer_count(uint32_t count) {
  std::lock_guard lock(mu_);
  viewer_count_ = count;
  wanted();
}

bool InfoRecorder::settle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const uint64_t target = wanted_;
  return done_.wait_for(lock, limit, [&] { return written_ >= target; });
}

void InfoRecorder::wanted() {
  ++wanted_;
  if (working_) return;
  try {
    start_thread("info recorder", [self = shared_from_this()] { self->work(); });
    working_ = true;
  } catch (const std::exception& e) {
    // No thread now: the change waits for the next one, which starts the worker again.
    diag_line(fmt::format("INFO_RECORD_DEFERRED: {}: no thread to write info.json: {}", perch_.string(), e.what()));
  }
}

void InfoRecorder::work() {
  std::unique_lock lock(mu_);
  bool put_off = false;
  // A put-off update is tried again for as long as the session holds the recorder; the worker's own reference
  // is the last one once the session is gone.
  while (written_ < wanted_ || (put_off && weak_from_this().use_count() > 1)) {
    if (put_off) {
      lock.unlock();
      std::this_thread::sleep_for(kInfoRetryPause);
      lock.lock();
    }
    const uint64_t upto = wanted_;
    auto driven_by = std::exchange(driven_by_, std::nullopt);
    auto viewer_count = std::exchange(viewer_count_, std::nullopt);
    lock.unlock();
    auto r = store::update_info(perch_, [&](store::InfoJson& info) {
      if (driven_by) info.driven_by = *driven_by;
      if (viewer_count) info.viewer_count = *viewer_count > 0 ? viewer_count : std::nullopt;
    });
    put_off = !r && r.error().kind == IoKind::TimedOut;
    if (put_off) {
      diag_line_limited(perch_.string(), fmt::format("INFO_LOCK_TIMEOUT: {} \u2014 this info.json update is kept and "
                                                     "made once the lock is free",
                                                     r.error().message));
    }
    lock.lock();
    if (put_off) {
      // Kept unless a later want replaced it meanwhile.
      if (!driven_by_) driven_by_ = std::move(driven_by);
      if (!viewer_count_) viewer_count_ = viewer_count;
    }
    written_ = upto;
    done_.notify_all();
  }
  working_ = false;
}

}  // namespace kiv::broker
