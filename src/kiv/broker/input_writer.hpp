// A session's input queue: every byte string for the console goes through one bounded queue and one writer
// thread that writes the items to the console in order. The queue is bounded in items and in bytes (16 MiB
// queued), so a console that stops reading holds at most that much besides the item being written.
// Enqueuing never waits; a full queue drops the bytes and turns the endpoint's info.json
// `input_backpressure` on, the next accepted item turns it off again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/channel.hpp"
#include "kiv/term/pty.hpp"

namespace kiv::broker {

inline constexpr size_t kDefaultInputQueueDepth = 4096;
inline constexpr size_t kInputQueueBytes = size_t{16} << 20;
using InputQueue = Channel<std::vector<uint8_t>>;

// A decimal number above 0 is used; anything else (unset, blanks, 0, not a number) gives 4096.
size_t parse_input_queue_depth(std::optional<std::string_view> value);
// KIV_INPUT_QUEUE_DEPTH read now.
size_t input_queue_depth();

class InputWriter {
 public:
  // Reads the depth and starts the writer thread, which holds the console until the queue closes.
  static std::shared_ptr<InputWriter> create(std::shared_ptr<term::PtySession> pty, std::string endpoint);

  // True when the bytes were queued; never waits.
  bool write_input(std::span<const uint8_t> bytes);
  // Bytes for this console dropped on the way (a full inject floor): the same record as a full queue.
  void note_dropped();
  bool backpressure() const { return backpressure_.load(); }
  const std::string& endpoint() const { return endpoint_; }

  InputWriter(InputQueue::Sender sender, std::string endpoint)
      : sender_(std::move(sender)), endpoint_(std::move(endpoint)) {}

 private:
  void record_input_backpressure(bool on);

  InputQueue::Sender sender_;
  std::string endpoint_;
  std::atomic<bool> backpressure_{false};
};

// The writer thread's loop, for any console writer.
void input_writer(InputQueue::Receiver queue, std::shared_ptr<term::PtySession> pty);

}  // namespace kiv::broker
