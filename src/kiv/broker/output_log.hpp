// A session's output log and its subscribers: the last `capacity` console chunks numbered from 0, at most one
// controller and the viewers, each fed through a bounded queue by a pump thread of its own, so the console
// reader never waits for a client. A viewer whose queue is full is evicted; a full controller misses chunks
// and is detached once 5 s pass without an accepted chunk. Every function below except output_sink runs with
// the log's `mu` held. Lock order: session table, then a log, then its info recorder's leaf lock; the perch's
// .info.lock is taken only by the recorder's worker, with no other lock held; a ClientWriter's lock is taken
// only by pumps and reply writers, never while a log is locked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/broker/channel.hpp"
#include "kiv/broker/info_recorder.hpp"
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

class OutputLog {
 public:
  using Clock = std::chrono::steady_clock;

  OutputLog(uint64_t session_id, uint64_t capacity, std::string endpoint, uint16_t rows, uint16_t cols);

  // Numbers and keeps one chunk and offers it to every subscriber without waiting. Returns the controller
  // generation the caller must detach when the controller's queue was closed or stalled for 5 s.
  std::optional<uint64_t> append(std::span<const uint8_t> data);

  std::mutex mu;
  const uint64_t session_id;
  const std::string endpoint;
  uint16_t rows;
  uint16_t cols;
  std::deque<OutputRecord> records;
  uint64_t next_seq = 0;
  const uint64_t capacity;
  std::optional<ControllerSub> controller;
  std::map<uint64_t, ViewerSub> viewers;
  uint64_t next_viewer_id = 0;
  std::shared_ptr<std::atomic<uint64_t>> controller_generation;
  std::shared_ptr<std::atomic<uint64_t>> resume_seq;
  // Set by the exit watcher when it collects the subscribers to tell: from then on nobody attaches.
  bool exited = false;
  // The writer of the endpoint's info.json fields; none for an empty or invalid endpoint.
  const InfoRecorderPtr info;
  // The monotonic clock of the stall rule; tests move it.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

using OutputLogPtr = std::shared_ptr<OutputLog>;

ipc::SubscribeOutcome attach_subscriber(OutputLog& log, const ClientWriterPtr& writer, uint64_t from_seq,
                                        ipc::AttachIntent intent, const std::optional<std::string>& by);
void attach_controller(OutputLog& log, const ClientWriterPtr& writer, std::optional<std::string> by,
                       uint64_t from_seq);
void attach_viewer(OutputLog& log, const ClientWriterPtr& writer, uint64_t from_seq);
void take_controller(OutputLog& log);
// Removes this client (by handle identity) as controller and as viewer; other clients are untouched.
void detach_client(OutputLog& log, const ClientWriterPtr& writer);
bool is_controller(const OutputLog& log, const ClientWriterPtr& writer);
std::optional<std::string> controller_by(const OutputLog& log);
// Stores the size and offers a "size" event to every viewer; refusers are evicted.
void apply_size(OutputLog& log, uint16_t rows, uint16_t cols);

// info.json of the endpoint's perch: driven_by and viewer_count, handed to the log's recorder (never waits);
// skipped for an empty or invalid endpoint, failures ignored.
void record_driven_by(const OutputLog& log);
void record_viewer_count(const OutputLog& log);
// With the log not locked: waits a short while for the recorder to write what the caller changed.
void settle_info(const OutputLog& log);

// Called by the console reader for every chunk, with the log not locked.
void output_sink(const OutputLogPtr& log, std::span<const uint8_t> data);

}  // namespace kiv::broker
