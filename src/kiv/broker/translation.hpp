// A session's translation binary: the child process started beside the session with piped stdin and stdout,
// the JSON lines written to it (ToBinary) and read back from it (KeyCmd), and the key-name table.
// Threads: the stdout reader (one per child) feeds the command channel; it waits while the channel is full and
// takes lines that give no command at a pace, so a binary that only talks waits in its write. Connection
// threads and the inject worker write lines. Locks: `stdin_mu` serialises whole lines (a writer marks its turn busy and writes without
// holding it); `child_mu` is held through stop_translator.
// The two are never held together. A binary that stops reading holds a writer for at most one time limit:
// the line is given up and the binary's stdin closed, so it costs no other request.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/base/channel.hpp"
#include "kiv/base/io_error.hpp"
#include "kiv/json/record.hpp"
#include "kiv/platform/pty.hpp"

namespace kiv::broker {

// ---- commands from the binary ----
struct KeyCmdKey {
  std::string key;
  bool operator==(const KeyCmdKey&) const = default;
  static constexpr auto json_record = json::record<KeyCmdKey>("Key", json::field("key", &KeyCmdKey::key));
};
struct KeyCmdText {
  std::string text;
  bool operator==(const KeyCmdText&) const = default;
  static constexpr auto json_record = json::record<KeyCmdText>("Text", json::field("text", &KeyCmdText::text));
};
struct KeyCmdDelay {
  uint64_t delay_ms = 0;
  bool operator==(const KeyCmdDelay&) const = default;
  static constexpr auto json_record =
      json::record<KeyCmdDelay>("Delay", json::field("delay_ms", &KeyCmdDelay::delay_ms));
};
struct KeyCmdCommit {
  bool commit = false;
  bool operator==(const KeyCmdCommit&) const = default;
  static constexpr auto json_record =
      json::record<KeyCmdCommit>("Commit", json::field("commit", &KeyCmdCommit::commit));
};

using KeyCmd = std::variant<KeyCmdKey, KeyCmdText, KeyCmdDelay, KeyCmdCommit>;

inline constexpr std::string_view kKeyCmdMismatch = "data did not match any variant of untagged enum KeyCmd";

// One line as a command: the first form that fits wins; the reader's message for text that is not JSON.
std::expected<KeyCmd, std::string> parse_key_cmd(std::string_view line);

// ---- messages to the binary ----
struct ToBinaryInit {
  std::string type = "init";
  std::string endpoint_id;
  std::string node;
  static constexpr auto json_record = json::record<ToBinaryInit>("ToBinary", json::field("type", &ToBinaryInit::type),
      json::field("endpoint_id", &ToBinaryInit::endpoint_id), json::field("node", &ToBinaryInit::node));
};
struct ToBinaryEvent {
  std::string type = "event";
  std::string envelope;
  static constexpr auto json_record = json::record<ToBinaryEvent>("ToBinary",
      json::field("type", &ToBinaryEvent::type), json::field("envelope", &ToBinaryEvent::envelope));
};
struct ToBinaryInput {
  std::string type = "input";
  static constexpr auto json_record =
      json::record<ToBinaryInput>("ToBinary", json::field("type", &ToBinaryInput::type));
};

using ToBinary = std::variant<ToBinaryInit, ToBinaryEvent, ToBinaryInput>;

// The compact JSON text of a message, without the line feed.
std::string to_binary_line(const ToBinary& message);

// ---- the child ----
inline constexpr size_t kCommandChannelDepth = 4096;
// Waiting commands hold at most this much text; a line of the binary's stdout at most kMaxCommandLine bytes
// (a longer one is a bad line, skipped up to its line feed).
inline constexpr size_t kCommandChannelBytes = size_t{16} << 20;
inline constexpr size_t kMaxCommandLine = size_t{16} << 20;
// A command weighs the text it carries.
size_t channel_weight(const KeyCmd& cmd);
using CommandChannel = Channel<KeyCmd>;

struct TranslatorChild {
  std::optional<uint32_t> pid;
  std::mutex child_mu;
  std::optional<pid_t> child;  // emptied once the process has been reaped
  std::mutex stdin_mu;
  std::condition_variable stdin_turn;  // a line's write ended
  bool stdin_busy = false;             // a line is being written, outside stdin_mu
  std::optional<platform::OwnedFd> stdin_fd;  // emptied (and so closed) by close_translator_stdin
  // The stdout reader runs detached: it ends with the child's stdout or when the inject worker has gone.
};

using TranslatorChildPtr = std::shared_ptr<TranslatorChild>;

// Starts `path` with no arguments, stdin and stdout piped, stderr, environment and directory the broker's.
// A path without a slash is looked up in PATH.
IoResult<TranslatorChildPtr> spawn_translator(const std::string& path, CommandChannel::Sender commands);
inline constexpr std::chrono::milliseconds kTranslatorWriteLimit{1000};
// One line under the stdin lock; success without writing once stdin was closed. Waiting for the lock and for
// the binary to take the line together last at most `limit`: then a TimedOut error, and a line the binary did
// not take whole closes its stdin (the next line would run into its start).
IoResult<void> send_to_translator(TranslatorChild& child, const ToBinary& message,
                                  std::chrono::milliseconds limit = kTranslatorWriteLimit);
void close_translator_stdin(TranslatorChild& child);
// Closes stdin, gives the process 500 ms to exit, then kills and reaps it.
void stop_translator(TranslatorChild& child);

// The stdout reader's loop over any readable descriptor (owned by the caller).
void translator_stdout_reader(int fd, CommandChannel::Sender commands);

std::optional<std::vector<uint8_t>> key_bytes(std::string_view key);
std::optional<uint8_t> ctrl_byte(std::string_view rest);

}  // namespace kiv::broker
