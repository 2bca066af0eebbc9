// The inject floor of a translated session and its inject worker: each envelope goes to the translation binary
// and the keys it answers with are typed while the floor holds operator input back, released behind them at the
// commit or the deadline. A binary that misses the deadline or cannot be written to is stopped for good.
// Threads: one inject worker per translated session; connection threads use the floor through hold_if_open.
// Locks: the floor lock is a leaf (lock_ranks.hpp), held only inside one floor operation.
// Bounds: the floor holds at most 16 MiB (more input is dropped as a full input queue drops it); waiting
// envelopes and the binary's waiting commands at most 16 MiB each.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/channel.hpp"
#include "kiv/broker/input_writer.hpp"
#include "kiv/broker/lock_ranks.hpp"
#include "kiv/broker/translation.hpp"

namespace kiv::broker {

struct InjectFloor {
  std::vector<uint8_t> buffer;
  bool open = false;
};

struct LockedFloor {
  RankedMutex<kInjectFloorRank> mu;
  InjectFloor floor;
};

using FloorPtr = std::shared_ptr<LockedFloor>;

inline constexpr size_t kFloorBytes = size_t{16} << 20;

enum class FloorHold {
  Closed,  // the bytes go on to the console
  Held,    // appended to the open floor
  Full,    // the open floor has no room for them: dropped
};

void open_floor(LockedFloor& floor);
// While the floor is open, appends the bytes when they fit within kFloorBytes.
FloorHold hold_if_open(LockedFloor& floor, std::span<const uint8_t> bytes);
// True while the floor is open (the bytes were held or dropped), false when they go on to the console.
bool buffer_if_open(LockedFloor& floor, std::span<const uint8_t> bytes);
// Closes an empty floor (none), else takes the whole buffer and leaves the floor open.
std::optional<std::vector<uint8_t>> take_or_close(LockedFloor& floor);

inline constexpr size_t kRequestChannelDepth = 1024;
inline constexpr size_t kRequestChannelBytes = size_t{16} << 20;
// Envelopes as the client sent them; the worker reads them as text.
using RequestChannel = Channel<std::vector<uint8_t>>;

// Copies share one request channel: it closes when the last copy goes (with the session entry).
struct TranslationHandle {
  std::shared_ptr<RequestChannel::Sender> requests;
  FloorPtr floor;
  TranslatorChildPtr child;
  std::shared_ptr<std::atomic<bool>> faulted;
};

inline constexpr std::chrono::milliseconds kDefaultCommitDeadline{5000};
// KIV_INJECT_COMMIT_DEADLINE_MS read now: a decimal number of milliseconds, 0 included; otherwise 5 s.
std::chrono::milliseconds inject_commit_deadline();

// Spawns the binary, sends it the init line and starts the worker; none when the binary cannot be started.
std::optional<TranslationHandle> start_translation(std::string_view endpoint, std::shared_ptr<InputWriter> input,
                                                   const std::string& path);
// The worker half of start_translation, for a child already running and its command channel.
TranslationHandle start_inject_worker(TranslatorChildPtr child, CommandChannel::Receiver commands,
                                      std::shared_ptr<InputWriter> input);

void flush_inject_floor(LockedFloor& floor, InputWriter& input);
void translation_fault(std::atomic<bool>& faulted, TranslatorChild& child, std::string_view reason);

}  // namespace kiv::broker
