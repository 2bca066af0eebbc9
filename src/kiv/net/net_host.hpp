// The network host of a node: its QUIC endpoint on a runtime of two "kiv-broker-net" workers, the tables of
// connections and streams with their logs, the presence log, and the op maps the broker replays network
// operations through. Broker threads call the operations below; the QUIC work runs on the runtime, and every
// wait of a broker thread on it is bounded on the calling thread (the op bound, 10000 ms at start).
// Locks, each held for one operation and never across a waiting point: the loopback lock before the connection
// table's (conn_table.hpp); the stream table's before a log's, a log's before the byte budget's
// (stream_table.hpp); an op map's and the seed-proof gate's are taken alone. No client's ClientWriter writes
// under any of them (ending a subscription only wakes its writer's waiting turns, a leaf lock): a
// subscription's own pump takes frames from its log at the client's pace, so no client holds up the runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/base/io_error.hpp"
#include "kiv/base/thread_spawner.hpp"
#include "kiv/ipc/client_writer.hpp"
#include "kiv/ipc/net_payloads.hpp"
#include "kiv/mesh/membership.hpp"
#include "kiv/net/conn_table.hpp"
#include "kiv/net/connect_net.hpp"
#include "kiv/net/op_map.hpp"
#include "kiv/net/piece_buffers.hpp"
#include "kiv/net/presence_log.hpp"
#include "kiv/net/seed_proof_gate.hpp"
#include "kiv/net/send_queue.hpp"
#include "kiv/net/stream_budget.hpp"
#include "kiv/net/stream_log.hpp"
#include "kiv/net/stream_table.hpp"
#include "kiv/pairing/joiner.hpp"
#include "kiv/pairing/pair_timers.hpp"
#include "kiv/pairing/responder_host.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/runtime/pipe.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/runtime/sync.hpp"

namespace kiv::net {

inline constexpr uint64_t kDefaultOpBoundMs = 10000;
inline constexpr const char* kNetWorkerName = "kiv-broker-net";

struct NetHostConfig {
  quic::RelayChoice relay = quic::RelayChoice::disabled();
  proto::NodeKey node_key = proto::NodeKey::generate();
  // With a membership source every node connection, dialed or accepted, must pass the seed proof before it
  // is registered; without one no seed proof runs.
  std::optional<mesh::MembershipSource> membership;
  quic::BindMode bind_mode = quic::BindMode::loopback();
  bool no_mdns = true;
  // The bytes all stream logs of the host keep together, and the finished streams it keeps (tests shrink them).
  size_t stream_log_bytes = kStreamLogBytes;
  size_t finished_streams_kept = kFinishedStreamsKept;
  // The streams peers opened that the endpoint keeps open at once (see quic::BindOptions; tests shrink it).
  size_t max_open_streams = quic::kMaxOpenStreams;
  // The clock of the host's pairing ceremonies; unset, SNTP-corrected unless the host binds to loopback alone.
  std::optional<pairing::CeremonyClock> ceremony_clock;
  // Starts the threads of the stream logs' subscriber pumps (tests give one that refuses).
  ThreadSpawner pump_spawner = spawn_detached;
};

// What the host's runtime tasks share with it: set at start, then only the tables and logs change.
struct NetShared {
  NetShared(runtime::Runtime& rt, const NetHostConfig& config)
      : runtime(&rt), streams(config.finished_streams_kept),
        log_budget(std::make_shared<StreamLogBudget>(config.stream_log_bytes)), pump_spawner(config.pump_spawner) {}

  runtime::Runtime* const runtime;  // the host's, which outlives every table entry's use
  PresenceLog presence{kPresenceCapacity};
  ConnTable conns;
  StreamTable streams;
  const size_t log_capacity = kStreamLogCapacity;
  const std::shared_ptr<StreamLogBudget> log_budget;
  const std::shared_ptr<PieceBuffers> piece_buffers = std::make_shared<PieceBuffers>();
  const ThreadSpawner pump_spawner;  // starts the threads of the stream logs' subscriber pumps
};

using NetSharedPtr = std::shared_ptr<NetShared>;

// "broker QUIC op exceeded the 10s bound (peer unresponsive) — failing as an ordinary per-peer error", then
// ": `why`" where more is known (an open waiting for stream credit).
IoError op_bound_exceeded(std::chrono::milliseconds bound, std::string_view why = {});

class NetHost;

namespace detail {
struct HostStart;  // host_start.hpp
}  // namespace detail

namespace testing {
struct HostProbe;  // testing/host_probe.hpp, which only the tests and benchmarks link
}  // namespace testing

class NetHost {
 public:
  static IoResult<std::shared_ptr<NetHost>> start(NetHostConfig config);
  ~NetHost();
  NetHost(const NetHost&) = delete;
  NetHost& operator=(const NetHost&) = delete;

  std::chrono::milliseconds op_bound() const { return std::chrono::milliseconds(op_bound_ms_.load()); }
  void set_op_bound(std::chrono::milliseconds bound) { op_bound_ms_.store(static_cast<uint64_t>(bound.count())); }

  size_t conn_count();
  const std::string& node_id_hex() const { return node_id_hex_; }
  json::Value own_addr() const;
  // Nothing in the node sets one; the owner of a host that runs the seed proof may.
  void set_proof_context(std::optional<mesh::ProofContext> context);

  // Connections.
  IoResult<std::pair<uint64_t, std::string>> dial_peer(const quic::EndpointAddr& addr);
  std::pair<uint64_t, std::string> dial_loopback();
  // What the journaled dial and open of an op_id produced (see OpMap).
  void record_dial_op(uint64_t op_id, uint64_t conn_id) { dial_ops_.record(op_id, conn_id); }
  std::optional<uint64_t> dial_op_lookup(uint64_t op_id) const { return dial_ops_.lookup(op_id); }
  void record_open_op(uint64_t op_id, uint64_t stream_id) { open_ops_.record(op_id, stream_id); }
  std::optional<uint64_t> open_op_lookup(uint64_t op_id) const { return open_ops_.lookup(op_id); }
  std::optional<std::string> conn_remote_id_hex(uint64_t conn_id);
  std::optional<json::Value> conn_remote_addr(uint64_t conn_id);

  // Presence.
  void subscribe_presence(ipc::ClientWriterPtr writer, uint64_t from_seq);
  void unsubscribe_presence(const ipc::ClientWriter* writer);

  // Streams.
  IoResult<uint64_t> open_stream(uint64_t conn_id);
  // Written (the default) returns the outcome of this write; Queued returns once the bytes are queued, and a
  // write that fails after that fails every later send on the stream.
  IoResult<void> send_stream(uint64_t stream_id, std::span<const uint8_t> bytes, bool finish,
                             SendWait wait = SendWait::Written);
  // The same with bytes the stream's queue takes over, not copied.
  IoResult<void> send_stream_owned(uint64_t stream_id, std::vector<uint8_t>&& bytes, bool finish,
                             SendWait wait = SendWait::Written);
  // A buffer to fill with a piece for send_stream_owned: one of a piece already written when there is one,
  // with its room and still its bytes (PieceBuffers), else an empty one.
  std::vector<uint8_t> piece_buffer() { return shared_->piece_buffers->take(); }
  std::vector<ipc::NetStreamInfo> list_streams();
  // With the wedge trace on, its lines quote `drain_appends`, the caller's counter (0 without one).
  IoResult<void> subscribe_stream(uint64_t stream_id, ipc::ClientWriterPtr writer, uint64_t from_seq,
                                  const std::atomic<uint64_t>* drain_appends = nullptr);
  void unsubscribe_stream(uint64_t stream_id, const ipc::ClientWriter* writer);

  // Joins `subnet` with `code` through the member at `responder`, else one found by rendezvous; blocks the
  // calling thread until the ceremony ends (its own limits apply, not the op bound). `code` is not copied
  // here: the caller wipes its own once this returns.
  pairing::PairJoinOutcome pair_join(const std::string& subnet, const std::string& code,
                                     const std::optional<quic::EndpointAddr>& responder);

  pairing::CeremonyClock ceremony_clock() const { return pair_timers_->get().clock; }

  runtime::Runtime& runtime() { return *runtime_; }

 private:
  // The one start path, which builds the host.
  friend struct detail::HostStart;
  friend struct testing::HostProbe;
  NetHost(std::shared_ptr<runtime::Runtime> rt, NetSharedPtr shared)
      : runtime_(std::move(rt)), shared_(std::move(shared)) {}
  // Runs op on the runtime, bounded by the op bound on the calling thread; `why`, when given, says what the
  // op was waiting for when the bound ran out.
  template <class T>
  IoResult<T> bounded(std::function<runtime::Task<IoResult<T>>(runtime::Abandon)> op,
                      std::function<std::string_view()> why = {});

  std::shared_ptr<runtime::Runtime> runtime_;
  quic::Endpoint endpoint_;
  NetSharedPtr shared_;
  std::shared_ptr<pairing::CeremonyGate> ceremony_gate_ = std::make_shared<pairing::CeremonyGate>();
  std::shared_ptr<pairing::PairTimersCell> pair_timers_ = std::make_shared<pairing::PairTimersCell>();
  std::string node_id_hex_;
  std::shared_ptr<SeedProofGate> seed_proof_;  // set at start
  std::atomic<uint64_t> op_bound_ms_{kDefaultOpBoundMs};

  OpMap dial_ops_;
  OpMap open_ops_;
  RankedMutex<kLoopbackRank> loopback_mu_;
  std::optional<uint64_t> loopback_conn_;
};

using NetHostPtr = std::shared_ptr<NetHost>;

inline IoResult<NetHostPtr> start_net_host(NetHostConfig config) { return NetHost::start(std::move(config)); }

}  // namespace kiv::net
