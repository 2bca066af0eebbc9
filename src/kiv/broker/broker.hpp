// The session broker: binds a local socket, replays its effect journal, accepts clients on threads of their
// own and serves each connection's requests one at a time through the request table. Threads: the caller's
// accept thread (serve), one detached thread per connection, and per session the threads of its terminal,
// input writer, exit watcher and subscriber pumps. Locks (ranked, lock_ranks.hpp): session table, then a
// session's log; a client's writer lock is innermost; the journal lock is never held with another; the
// perch's .info.lock, which any reader of the file can hold, is waited for only with a time limit and with no
// other lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "kiv/base/io_error.hpp"
#include "kiv/base/thread_spawner.hpp"
#include "kiv/broker/effect_journal.hpp"
#include "kiv/broker/session_table.hpp"
#include "kiv/ipc/transport.hpp"
#include "kiv/net/net_host.hpp"

namespace kiv::broker {

inline constexpr uint64_t kOutputCapacity = 4096;
// How long a write to a client may block before the client is dropped.
inline constexpr std::chrono::seconds kClientSendTimeout{10};

// What a broker is bound with besides its name, journal and network host.
struct BrokerOptions {
  uint64_t output_capacity = kOutputCapacity;
  std::chrono::seconds client_send_timeout = kClientSendTimeout;
};

struct SessionBroker {
  SessionBroker(ipc::Listener l, std::shared_ptr<EffectJournal> j, net::NetHostPtr host, const BrokerOptions& options)
      : listener(std::move(l)),
        journal(std::move(j)),
        output_capacity(options.output_capacity),
        client_send_timeout(options.client_send_timeout),
        net(std::move(host)) {}

  ipc::Listener listener;
  SessionTablePtr sessions = std::make_shared<SessionTable>();
  std::atomic<uint64_t> next_session_id{1};
  std::shared_ptr<EffectJournal> journal;
  const uint64_t output_capacity;
  // Set on each connection's socket as it starts.
  const std::chrono::seconds client_send_timeout;
  // Set once at bind: the node's network host, or none (the network requests then answer "net disabled").
  const net::NetHostPtr net;
  // Nothing in this system fills the cell, so "brain-restart" is never honored.
  std::optional<std::shared_ptr<std::atomic<bool>>> restart_flag;
};

using SessionBrokerPtr = std::shared_ptr<SessionBroker>;

// Without a network host (none given) the network requests answer "net disabled".
IoResult<SessionBrokerPtr> bind_broker(std::string_view name, const std::filesystem::path& effects_log_path,
                                       net::NetHostPtr host = nullptr, const BrokerOptions& options = {});

// The accept loop. Failures that pass (descriptors, threads or memory short, a client gone before it was
// taken) are logged once per burst and retried after a short, growing wait; a client whose thread cannot be
// started is refused (its connection closed). It returns only when the listener itself fails, with that error.
// `spawn` starts each connection's thread.
IoError serve(SessionBrokerPtr broker, const ThreadSpawner& spawn = spawn_detached);
// One client connection, from its hello to the clean-up after its last frame.
IoResult<void> handle_connection(const SessionBrokerPtr& broker, ipc::Stream stream);

}  // namespace kiv::broker
