// A session's output log and its subscribers: the last `capacity` console chunks numbered from 0, at most one
// controller and the viewers, each fed through a bounded queue by a pump thread of its own, so the console
// reader never waits for a client. A viewer whose queue is full is evicted; a full controller misses chunks
// and is detached once 5 s pass without an accepted chunk. Once the child has ended, each subscriber's last
// frame is its "exit" (exit_notices.hpp). Any thread; the log's lock is held for one
// operation. Lock order (lock_ranks.hpp): session table, then a log, then its info recorder's leaf lock; the
// perch's .info.lock is taken only by the recorder's worker, with no other lock held; a ClientWriter's lock is
// taken only by pumps and reply writers, never while a log is locked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/channel.hpp"
#include "kiv/broker/exit_notices.hpp"
#include "kiv/broker/info_recorder.hpp"
#include "kiv/broker/lock_ranks.hpp"
#include "kiv/ipc/client_writer.hpp"
#include "kiv/ipc/session_payloads.hpp"

namespace kiv::broker {

using ipc::ClientWriterPtr;
using EnvelopePtr = std::shared_ptr<const ipc::Envelope>;

inline constexpr size_t kControllerQueueDepth = 4096;
inline constexpr size_t kViewerQueueDepth = 256;
inline constexpr size_t kViewerCap = 32;
inline constexpr std::chrono::seconds kControllerStall{5};

// One whole frame under the writer's lock; false when it could not be written.
bool send_frame(const ClientWriterPtr& writer, const ipc::Envelope& envelope);
// An "error" frame carrying `message`.
void send_error(const ClientWriterPtr& writer, std::string_view message);

struct OutputRecord {
  uint64_t seq = 0;
  std::shared_ptr<const std::vector<uint8_t>> data;
};

// An "output" event with its sequence number, or any other frame (only "displaced" goes this way).
struct ControllerItem {
  EnvelopePtr envelope;
  std::optional<uint64_t> seq;
};

struct ControllerSub {
  Channel<ControllerItem>::Sender queue;
  std::optional<std::string> by;
  std::chrono::steady_clock::time_point last_accepted;
  ClientWriterPtr writer;
};

struct ViewerSub {
  Channel<EnvelopePtr>::Sender queue;
  ClientWriterPtr writer;
  std::shared_ptr<std::atomic<bool>> evicted;
};

// How a subscription went, with how long the log's lock was waited for and how long deciding took (both 0 with
// the wedge trace off).
struct Subscribed {
  ipc::SubscribeOutcome outcome;
  uint64_t waited_us = 0;
  uint64_t resolve_us = 0;
};

class OutputLog {
 public:
  using Clock = std::chrono::steady_clock;

  OutputLog(uint64_t session_id, uint64_t capacity, std::string endpoint, uint16_t rows, uint16_t cols);
  OutputLog(const OutputLog&) = delete;
  OutputLog& operator=(const OutputLog&) = delete;

  // Numbers and keeps one chunk the console gave at `now` and offers it to every subscriber without waiting;
  // a controller whose queue was closed, or has taken nothing for 5 s by `now`, is detached.
  void append(std::span<const uint8_t> data, Clock::time_point now);

  // Once the child has ended, the new subscriber's pump writes its replay and then "exit".
  Subscribed subscribe(const ClientWriterPtr& writer, uint64_t from_seq, ipc::AttachIntent intent,
                       const std::optional<std::string>& by);
  // Removes this client (by handle identity) as controller and as viewer; other clients are untouched.
  void detach_client(const ClientWriterPtr& writer);
  bool is_controller(const ClientWriterPtr& writer) const;
  // Stores the size and offers a "size" event to every viewer; refusers are evicted.
  void apply_size(uint16_t rows, uint16_t cols);
  // The child has ended: every subscriber, and every later one, is owed `exit`, which its pumps write after
  // what they were queued; nothing more is queued for them.
  void close_for_exit(EnvelopePtr exit);
  // Waits at most `limit` until every owed "exit" went out (or its client's writes failed); whether they did.
  bool wait_exit_delivered(std::chrono::milliseconds limit) const { return exits_->wait_delivered(limit); }

  bool has_controller() const;
  size_t viewer_count() const;
  std::optional<std::string> controller_by() const;
  // Where the controller's output resumes: past the last chunk its pump wrote in order.
  uint64_t resume_seq() const { return resume_seq_->load(); }
  // With the log not locked: waits a short while for the recorder to write what the caller changed.
  void settle_info() const;

  const uint64_t session_id;
  const std::string endpoint;

 private:
  void attach_controller(const ClientWriterPtr& writer, std::optional<std::string> by, uint64_t from_seq);
  void attach_viewer(const ClientWriterPtr& writer, uint64_t from_seq);
  ipc::SubscribeOutcome attach_subscriber(const ClientWriterPtr& writer, uint64_t from_seq,
                                          ipc::AttachIntent intent, const std::optional<std::string>& by);
  void take_controller();
  // Removes the viewers, sets their evicted flag before their queue closes, and records the count.
  void evict_viewers(const std::vector<uint64_t>& ids);
  std::vector<OutputRecord> records_from(uint64_t from_seq) const;
  // Returns the controller generation to detach when the controller's queue was closed or stalled for 5 s.
  std::optional<uint64_t> append_locked(std::span<const uint8_t> data, Clock::time_point now);
  // info.json of the endpoint's perch: driven_by and viewer_count, handed to the recorder (never waits);
  // skipped for an empty or invalid endpoint, failures ignored.
  void record_driven_by() const;
  void record_viewer_count() const;
  std::optional<std::string> controller_by_locked() const;
  // Debug builds: the kept records are the last ones numbered, at most `capacity_` of them.
  void check_locked() const;

  mutable RankedMutex<kOutputLogRank> mu_;
  uint16_t rows_;  // rows_ to exited_ under mu_
  uint16_t cols_;
  std::deque<OutputRecord> records_;
  uint64_t next_seq_ = 0;
  const uint64_t capacity_;
  std::optional<ControllerSub> controller_;
  std::map<uint64_t, ViewerSub> viewers_;
  uint64_t next_viewer_id_ = 0;
  // Set by close_for_exit: from then on subscribers' queues are closed at once and nothing is offered to them.
  bool exited_ = false;
  const std::shared_ptr<std::atomic<uint64_t>> controller_generation_;
  const std::shared_ptr<std::atomic<uint64_t>> resume_seq_;
  const ExitNoticesPtr exits_ = std::make_shared<ExitNotices>();
  // The writer of the endpoint's info.json fields; none for an empty or invalid endpoint.
  const InfoRecorderPtr info_;
};

using OutputLogPtr = std::shared_ptr<OutputLog>;

// Called by the console reader for every chunk, with the log not locked: appends it at the steady clock's now.
void output_sink(const OutputLogPtr& log, std::span<const uint8_t> data);

}  // namespace kiv::broker
