/*
 * Passes console input through a bounded queue to one thread that writes it to the PTY, so a full
 * queue drops input. The outcome of each offer drives a backpressure flag, and only a change of
 * that flag is recorded in the endpoint's perch. The thread owns the receiving end and the
 * returned writer the sending end.
 */
#include "kiv/broker/input_writer.hpp"

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/env.hpp"
#include "kiv/base/invariant.hpp"
#include "kiv/broker/threads.hpp"
#include "kiv/broker/trace.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::broker {

size_t parse_input_queue_depth(std::optional<std::string_view> value) {
  if (!value) return kDefaultInputQueueDepth;
  auto n = parse_env_u64(*value);
  // Unparsable text, 0 and values too large for size_t fall back to the default; "12" gives 12.
  if (!n || *n == 0 || *n > SIZE_MAX) return kDefaultInputQueueDepth;
  return static_cast<size_t>(*n);
}

size_t input_queue_depth() {
  auto v = env_get("KIV_INPUT_QUEUE_DEPTH");
  return parse_input_queue_depth(v ? std::optional<std::string_view>(*v) : std::nullopt);
}

void input_writer(InputQueue::Receiver queue, std::shared_ptr<term::PtySession> pty) {
  // Ends when the queue yields no more items. A failed write is ignored and the next item is still
  // taken.
  while (auto item = queue.recv()) {
    wedge_trace_line(fmt::format("input_writer: write_input {} bytes to PTY", item->size()));
    (void)pty->write(*item);
  }
}

std::shared_ptr<InputWriter> InputWriter::create(std::shared_ptr<term::PtySession> pty, std::string endpoint) {
  auto [sender, receiver] = InputQueue::make(input_queue_depth(), kInputQueueBytes);
  start_thread("input writer", [receiver = std::move(receiver), pty = std::move(pty)]() mutable {
    input_writer(std::move(receiver), std::move(pty));
  });
  return std::make_shared<InputWriter>(std::move(sender), std::move(endpoint));
}

bool InputWriter::write_input(std::span<const uint8_t> bytes) {
  switch (sender_.try_send(std::vector<uint8_t>(bytes.begin(), bytes.end()))) {
    case Offer::Accepted:
      // The exchange returns the old state, so full, full, accepted, accepted records one "on" and
      // one "off".
      if (backpressure_.exchange(false)) record_input_backpressure(false);
      return true;
    case Offer::Full:
      note_dropped();
      return false;
    case Offer::Closed:
      break;
  }
  return false;
}

void InputWriter::note_dropped() {
  if (!backpressure_.exchange(true)) record_input_backpressure(true);
}

void InputWriter::record_input_backpressure(bool on) {
  // Without an endpoint there is no perch to record in.
  if (endpoint_.empty()) return;
  auto dir = store::perch_dir(endpoint_);
  if (!dir) return;
  // Called with no lock held; the file lock's wait is bounded, and a lock held past it costs this one update.
  auto r = store::set_input_backpressure(*dir, on);
  if (!r && r.error().kind == IoKind::TimedOut) {
    diag_line(fmt::format("INFO_LOCK_TIMEOUT: {} \u2014 this info.json update given up", r.error().message));
  }
}

}  // namespace kiv::broker
