// The way from a log to its subscriber's client: a bounded queue of encoded frames of its own, drained into the
// client's writer by a pump thread of its own, so a log offers a frame without ever waiting on a client and the
// runtime's workers never block on one. A subscriber whose queue refuses a frame is dropped by its log: an
// evicted one still receives what was queued, then one "error" frame saying where to resubscribe from.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kiv/base/channel.hpp"
#include "kiv/ipc/client_writer.hpp"

namespace kiv::net {

inline constexpr size_t kFeedDepth = 256;
inline constexpr size_t kFeedBytes = size_t{16} << 20;

// One frame body made by the codec's encoders.
struct FeedFrame {
  std::string body;
};
inline size_t channel_weight(const FeedFrame& frame) { return frame.body.size(); }

class SubscriberFeed {
 public:
  // Writes the frames that come before the queued ones; false when one could not be written.
  using Replay = std::function<bool(ipc::ClientWriter&)>;

  // Starts the pump: first the replay, then every queued frame in order.
  SubscriberFeed(ipc::ClientWriterPtr writer, Replay replay, size_t depth = kFeedDepth, size_t bytes = kFeedBytes);
  // Closes the queue: the pump writes what is queued and ends, without a notice.
  ~SubscriberFeed();
  SubscriberFeed(const SubscriberFeed&) = delete;
  SubscriberFeed& operator=(const SubscriberFeed&) = delete;

  // Never waits. False: refused, because the queue is full or its pump ended at a failed write.
  bool offer(std::string body);
  // Closes the queue with `notice` as the last frame, written as an "error" after what is queued.
  void evict(std::string notice);

  const ipc::ClientWriter* writer() const { return writer_.get(); }

 private:
  struct Notice {
    std::mutex mu;
    std::optional<std::string> text;
  };

  ipc::ClientWriterPtr writer_;
  std::shared_ptr<Notice> notice_ = std::make_shared<Notice>();
  Channel<FeedFrame>::Sender queue_;
};

}  // namespace kiv::net
