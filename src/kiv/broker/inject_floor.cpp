/*
 * Runs a worker thread that turns each queued envelope into typed keys while operator input is
 * held back. For each one it opens the floor, sends the text to the binary, applies the commands
 * that come back until a commit or the deadline, then flushes what was held. Connection threads
 * share the locked floor with it, and the faulted flag tells them when to stop queueing. A failed
 * send or a missed commit ends the worker after the waiting envelopes are typed raw.
 */
#include "kiv/broker/inject_floor.hpp"

#include <algorithm>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/env.hpp"
#include "kiv/base/invariant.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/broker/threads.hpp"
#include "kiv/broker/trace.hpp"
#include "kiv/store/subnet.hpp"

namespace kiv::broker {

namespace {

using Clock = std::chrono::steady_clock;

// steady_clock counts signed nanoseconds: a huge setting is held to a century so now + deadline cannot overflow.
constexpr uint64_t kMaxDeadlineMs = uint64_t{100} * 365 * 24 * 3600 * 1000;

struct WorkerHandles {
  RequestChannel::Receiver requests;
  CommandChannel::Receiver commands;
  std::shared_ptr<InputWriter> input;
  TranslatorChildPtr child;
  FloorPtr floor;
  std::shared_ptr<std::atomic<bool>> faulted;
};

// Rounds up, so 0.3 ms left gives 1 ms rather than 0; a deadline already passed gives 0, never a
// negative wait.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  auto now = Clock::now();
  if (now >= deadline) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

// Types one command; true once the binary has committed.
bool apply_command(const KeyCmd& cmd, InputWriter& input, Clock::time_point deadline) {
  if (const auto* key = std::get_if<KeyCmdKey>(&cmd)) {
    if (auto bytes = key_bytes(key->key)) (void)input.write_input(*bytes);
  } else if (const auto* text = std::get_if<KeyCmdText>(&cmd)) {
    (void)input.write_input(std::span(reinterpret_cast<const uint8_t*>(text->text.data()), text->text.size()));
  } else if (const auto* delay = std::get_if<KeyCmdDelay>(&cmd)) {
    // Clamped while still unsigned, then cut to the time left: a delay of 8000 ms with 3000 ms to
    // go sleeps 3000 ms, so the binary cannot stretch the deadline with delays.
    auto want = std::chrono::milliseconds(std::min(delay->delay_ms, kMaxDeadlineMs));
    std::this_thread::sleep_for(std::min(want, left_until(deadline)));
  } else {
    wedge_trace_line("inject_worker: COMMIT received \u2192 flush+release");
    return true;
  }
  return false;
}

// After a fault the envelopes still queued were answered as delivered: they go to the console as they are,
// as later ones will.
void fault_and_release(WorkerHandles& w, std::string_view reason) {
  // The flag goes up before the queue is closed, so a request that sees it types its bytes
  // directly instead of queueing them.
  translation_fault(*w.faulted, *w.child, reason);
  for (auto& envelope : w.requests.close()) {
    diag_line(fmt::format("ENDPOINT_INJECT:{} ({} bytes, idle-direct \u2014 activity not yet gated)",
                          w.input->endpoint(), envelope.size()));
    (void)w.input->write_input(envelope);
  }
}

void inject_worker(WorkerHandles w) {
  for (;;) {
    auto envelope = w.requests.recv();
    // No envelope means the sending side is gone with the session's handles, so the binary has no
    // more work and is stopped.
    if (!envelope) {
      stop_translator(*w.child);
      return;
    }
    // Commands left over from the previous envelope would be typed for this one, and a stale
    // commit would end it at once. This has to precede the send, or real answers could be dropped
    // too.
    w.commands.discard_pending();
    // Opened before the binary hears of the envelope, so operator bytes arriving from here on
    // cannot mix with its keys.
    open_floor(*w.floor);
    wedge_trace_line("inject_worker: FLOOR OPEN (operator input now buffers; deadline armed)");
    std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(envelope->data()), envelope->size()));
    if (!send_to_translator(*w.child, ToBinaryEvent{.envelope = std::move(text)})) {
      // The floor is emptied and closed first, so held operator bytes reach the input queue ahead
      // of the waiting envelopes.
      flush_inject_floor(*w.floor, *w.input);
      fault_and_release(w, "stdin write failed");
      return;
    }
    // One deadline covers the whole envelope; a new command does not extend it.
    const auto deadline = Clock::now() + inject_commit_deadline();
    bool committed = false;
    while (!committed) {
      // Checked before each receive, so a binary that keeps sending commands is cut off too. A
      // setting of 0 ends here before any command is read.
      if (Clock::now() >= deadline) {
        wedge_trace_line("inject_worker: DEADLINE elapsed (no commit) \u2192 break \u2192 flush+fault");
        break;
      }
      auto next = w.commands.recv_until(deadline);
      if (const auto* end = std::get_if<RecvEnd>(&next)) {
        wedge_trace_line(fmt::format("inject_worker: cmd_rx ended ({}) \u2192 no commit \u2192 flush+fault",
                                     *end == RecvEnd::Timeout ? "Timeout" : "Disconnected"));
        break;
      }
      committed = apply_command(std::get<KeyCmd>(next), *w.input, deadline);
    }
    // Runs with or without a commit, since the floor would otherwise stay open and keep holding
    // operator input.
    flush_inject_floor(*w.floor, *w.input);
    if (!committed) {
      fault_and_release(w, "no {commit} within INJECT_COMMIT_DEADLINE");
      return;
    }
  }
}

}  // namespace

void open_floor(LockedFloor& floor) {
  std::lock_guard lock(floor.mu);
  floor.floor.open = true;
  floor.floor.buffer.clear();
}

FloorHold hold_if_open(LockedFloor& floor, std::span<const uint8_t> bytes) {
  std::lock_guard lock(floor.mu);
  if (!floor.floor.open) return FloorHold::Closed;
  // Subtracting from the limit cannot wrap, because the buffer never grows past it. With 100 bytes
  // of room, 100 are appended and 101 are refused whole, never split.
  if (bytes.size() > kFloorBytes - floor.floor.buffer.size()) return FloorHold::Full;
  floor.floor.buffer.insert(floor.floor.buffer.end(), bytes.begin(), bytes.end());
  return FloorHold::Held;
}

bool buffer_if_open(LockedFloor& floor, std::span<const uint8_t> bytes) {
  return hold_if_open(floor, bytes) != FloorHold::Closed;
}

std::optional<std::vector<uint8_t>> take_or_close(LockedFloor& floor) {
  std::lock_guard lock(floor.mu);
  // Testing for empty and closing happen under one lock, so no bytes can slip in between and be
  // stranded in a closed floor.
  if (floor.floor.buffer.empty()) {
    floor.floor.open = false;
    return std::nullopt;
  }
  return std::exchange(floor.floor.buffer, {});
}

std::chrono::milliseconds inject_commit_deadline() {
  auto ms = env_get_u64("KIV_INJECT_COMMIT_DEADLINE_MS");
  if (!ms) return kDefaultCommitDeadline;
  return std::chrono::milliseconds(std::min(*ms, kMaxDeadlineMs));
}

void flush_inject_floor(LockedFloor& floor, InputWriter& input) {
  uint64_t total = 0;
  // Bytes that arrive while a batch is being queued join the still open floor and go out in the
  // next round, which keeps operator input in order. The loop ends when a take finds nothing and
  // closes the floor.
  while (auto batch = take_or_close(floor)) {
    total += batch->size();
    (void)input.write_input(*batch);
  }
  wedge_trace_line(fmt::format(
      "flush_inject_floor: enqueued {} buffered controller bytes to InputWriter (0 = nothing was buffered/flushed)",
      total));
}

void translation_fault(std::atomic<bool>& faulted, TranslatorChild& child, std::string_view reason) {
  faulted.store(true);
  diag_line(fmt::format("TRANSLATION_FAULT: {} \u2014 terminating binary, reverting to raw inject", reason));
  stop_translator(child);
}

TranslationHandle start_inject_worker(TranslatorChildPtr child, CommandChannel::Receiver commands,
                                      std::shared_ptr<InputWriter> input) {
  auto floor = std::make_shared<LockedFloor>();
  auto faulted = std::make_shared<std::atomic<bool>>(false);
  auto [sender, receiver] = RequestChannel::make(kRequestChannelDepth, kRequestChannelBytes);
  // Child, floor and flag are copied, not moved, because the returned handle shares the same
  // objects with the worker.
  WorkerHandles w{std::move(receiver), std::move(commands), std::move(input), child, floor, faulted};
  start_thread("inject worker", [w = std::move(w)]() mutable { inject_worker(std::move(w)); });
  return TranslationHandle{std::make_shared<RequestChannel::Sender>(std::move(sender)), std::move(floor),
                           std::move(child), std::move(faulted)};
}

std::optional<TranslationHandle> start_translation(std::string_view endpoint, std::shared_ptr<InputWriter> input,
                                                   const std::string& path) {
  auto [cmd_tx, cmd_rx] = CommandChannel::make(kCommandChannelDepth, kCommandChannelBytes);
  auto child = spawn_translator(path, std::move(cmd_tx));
  if (!child) {
    diag_line(fmt::format("TRANSLATION_SPAWN_FAILED:{}: {} \u2014 degrading to raw inject", path,
                          child.error().message));
    return std::nullopt;
  }
  std::string node = store::machine_name().value_or("");
  if (!is_valid_utf8(node)) node = utf8_lossy(node);
  (void)send_to_translator(**child, ToBinaryInit{.endpoint_id = std::string(endpoint), .node = std::move(node)});
  // The worker starts after the init line was sent, so no envelope can reach the binary ahead of
  // it.
  return start_inject_worker(std::move(*child), std::move(cmd_rx), std::move(input));
}

}  // namespace kiv::broker
