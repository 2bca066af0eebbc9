#include "kiv/net/net_host.hpp"

#include <functional>
#include <set>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/duration.hpp"
#include "kiv/base/invariant.hpp"
#include "kiv/net/host_start.hpp"
#include "kiv/net/incoming_route.hpp"
#include "kiv/pairing/labels.hpp"
#include "kiv/pairing/ntp.hpp"
#include "kiv/pairing/supervisor.hpp"
#include "kiv/quic/node_endpoint.hpp"
#include "kiv/runtime/time.hpp"

namespace kiv::net {

using runtime::Abandon;
using runtime::Task;

IoError op_bound_exceeded(std::chrono::milliseconds bound, std::string_view why) {
  std::string text = fmt::format(
      "broker QUIC op exceeded the {} bound (peer unresponsive) \u2014 failing as an ordinary per-peer error",
      duration_text(bound));
  if (!why.empty()) text += fmt::format(": {}", why);
  return IoError::other(std::move(text));
}

namespace {

IoError quic_error(const quic::QuicError& e) { return IoError::other(e.message); }

std::string id_hex_of(const quic::EndpointId& id) { return quic::endpoint_identity(id).to_hex(); }

// How a read that failed cut its stream short, for the end event and the listing.
std::string cut_of(const quic::QuicError& e) {
  if (e.code == quic::kStreamRefusedCode) return std::string(ipc::kCutRefused);
  if (e.kind == quic::ErrorKind::StreamReset) return std::string(ipc::kCutReset);
  return std::string(ipc::kCutConnectionLost);
}

// How long a reader held back for a full budget waits before it looks again: what frees the budget is mostly
// other logs' subscribers reading.
inline constexpr auto kHeldBackRecheck = std::chrono::milliseconds(100);

// Each read takes a buffer of just the bytes there are once they are there, and the log keeps that buffer:
// a reader that waits holds none, so an open stream with nothing to read costs no read buffer. While the log's
// subscriber is behind the reader reads nothing, so the peer is held by the stream's flow control (the pipe's
// buffer on the loopback connection). `Reader`: a QUIC stream or the loopback pipe's reader, both with
// read_available.
template <class Reader>
Task<void> read_stream(Reader reader, std::shared_ptr<StreamLog> log, NetSharedPtr shared) {
  runtime::RevocableNotify caught_up(co_await asio::this_coro::executor);
  std::optional<std::string> cut;
  for (;;) {
    while (log->hold_reading(caught_up.handle()))
      (void)co_await runtime::with_timeout(kHeldBackRecheck, caught_up.wait());
    auto chunk = co_await reader.read_available(kStreamChunkMax);
    if (!chunk) {
      if constexpr (std::is_same_v<Reader, quic::Stream>) cut = cut_of(chunk.error());
      break;
    }
    if (chunk->empty()) break;
    log->append(std::move(*chunk));
  }
  log->finish(std::move(cut));
  shared->streams.finished(log->stream_id());
}

using RecvHalf = std::variant<quic::Stream, runtime::PipeReader>;

uint64_t register_stream(const NetSharedPtr& shared, runtime::Executor ex, uint64_t conn_id,
                         const std::string& remote_id_hex, std::variant<quic::Stream, runtime::PipeWriter> send,
                         RecvHalf recv, bool initiated_locally) {
  const uint64_t id = shared->streams.take_id();
  auto log = std::make_shared<StreamLog>(id, shared->log_capacity, shared->log_budget, remote_id_hex,
                                         shared->pump_spawner);
  auto queue = std::make_shared<SendQueue>(std::move(send), *shared->runtime, shared->piece_buffers);
  shared->streams.insert(id, NetStream{remote_id_hex, log, conn_id, std::move(queue), initiated_locally});
  std::visit([&](auto& reader) { runtime::spawn(ex, read_stream(std::move(reader), log, shared), "stream reader"); },
             recv);
  return id;
}

Task<void> accept_streams(quic::Connection conn, NetSharedPtr shared, runtime::Executor ex, uint64_t conn_id,
                          std::string remote_id_hex) {
  for (;;) {
    auto stream = co_await conn.accept_stream();
    if (!stream) co_return;
    quic::Stream s = *stream;
    register_stream(shared, ex, conn_id, remote_id_hex, s, s, false);
  }
}

Task<void> watch_close(quic::Connection conn, NetSharedPtr shared, uint64_t conn_id, std::string remote_id_hex) {
  (void)co_await conn.closed();
  shared->conns.erase(conn_id);
  shared->presence.publish("disconnected", conn_id, std::move(remote_id_hex));
}

std::pair<uint64_t, std::string> register_conn(const NetSharedPtr& shared, runtime::Executor ex,
                                               quic::Connection conn, std::set<std::string> proven) {
  std::string remote_hex = id_hex_of(conn.remote_id());
  const uint64_t id = shared->conns.insert(NetConn{conn, remote_hex, std::move(proven)});
  shared->presence.publish("connected", id, remote_hex);
  runtime::spawn(ex, watch_close(conn, shared, id, remote_hex), "connection close watch");
  runtime::spawn(ex, accept_streams(conn, shared, ex, id, remote_hex), "stream acceptor");
  return {id, remote_hex};
}

// Dials `addr`, passes the seed-proof gate and, unless its caller stopped waiting meanwhile, registers the connection.
Task<IoResult<std::pair<uint64_t, std::string>>> dial_body(
    quic::Endpoint endpoint, NetSharedPtr shared, runtime::Executor ex, quic::EndpointAddr addr,
    SeedProofInputs proof_inputs, Abandon abandon) {
  auto conn = co_await connect_net(endpoint, std::move(addr));
  if (!conn) co_return std::unexpected(IoError::other(conn.error().to_string()));
  auto proven = co_await pass_seed_proof(*conn, mesh::ProofRole::Dialer, std::move(proof_inputs), std::nullopt);
  if (!proven) co_return std::unexpected(IoError::other("seed-proof failed: peer is not a subnet member"));
  if (!abandon.commit()) {
    conn->close(0, "dial abandoned");
    co_return std::unexpected(IoError::other("dial abandoned"));
  }
  co_return register_conn(shared, ex, *conn, std::move(*proven));
}

// Opens a stream on `conn` and, unless its caller stopped waiting meanwhile, registers it as opened here.
Task<IoResult<uint64_t>> open_bi_and_register(quic::Connection conn, NetSharedPtr shared, runtime::Executor ex,
                                              uint64_t conn_id, std::string remote_hex, Abandon abandon) {
  auto stream = co_await conn.open_stream();
  if (!stream) co_return std::unexpected(quic_error(stream.error()));
  if (!abandon.commit()) {
    stream->reset(0);
    co_return std::unexpected(IoError::other("stream open abandoned"));
  }
  quic::Stream s = *stream;
  co_return register_stream(shared, ex, conn_id, remote_hex, s, s, true);
}

Task<bool> drain_endpoint(quic::Endpoint endpoint) {
  while (endpoint.connection_count() > 0) co_await runtime::sleep_for(std::chrono::milliseconds(5));
  endpoint = quic::Endpoint{};
  co_return co_await runtime::sleep_for(std::chrono::milliseconds(50));
}

// A subscribe's look-up in the stream table, after waiting `waited_us` for the table's lock.
void trace_subscribe_lookup(uint64_t stream_id, uint64_t waited_us, const std::atomic<uint64_t>* drain_appends) {
  if (!wedge_trace_enabled()) return;
  diag_line(fmt::format("WEDGE_TRACE subscribe_stream stream={} streams_lock_wait_us={} drain_appends={} stream_appends={}",
                        stream_id, waited_us, drain_appends ? drain_appends->load() : 0,
                        stream_trace_counters().stream_appends.load()));
}

}  // namespace

IoResult<std::shared_ptr<NetHost>> NetHost::start(NetHostConfig config) {
  return detail::HostStart::start(std::move(config), quic::bind_endpoint);
}

IoResult<std::shared_ptr<NetHost>> detail::HostStart::start(NetHostConfig config, const BindEndpoint& bind) {
  auto rt = runtime::Runtime::start(2, kNetWorkerName);
  if (!rt) return std::unexpected(rt.error());
  auto shared = std::make_shared<NetShared>(**rt, config);
  std::shared_ptr<NetHost> host(new NetHost(std::move(*rt), std::move(shared)));
  pairing::PairTimers timers;
  timers.clock = config.ceremony_clock.value_or(config.bind_mode.kind == quic::BindMode::Kind::Loopback
                                                     ? pairing::CeremonyClock::System
                                                     : pairing::CeremonyClock::Sntp);
  host->pair_timers_->set(timers);
  quic::BindOptions options;
  options.secret_key = config.node_key.seed_bytes();
  options.relay = config.relay;
  options.alpns = {std::string(kNetAlpn), std::string(pairing::kPairAlpn)};
  options.no_mdns = config.no_mdns;
  options.bind_mode = config.bind_mode;
  options.max_open_streams = config.max_open_streams;
  runtime::Executor ex = host->runtime_->executor();
  using Bound = std::expected<quic::Endpoint, quic::EndpointError>;
  auto bound = runtime::block_on<Bound>(*host->runtime_, std::nullopt,
                                        [ex, options, bind](Abandon) { return bind(ex, options); });
  if (!bound) return std::unexpected(IoError::other("endpoint bind failed: timed out"));
  if (!*bound) return std::unexpected(IoError::other(bound->error().to_string()));
  host->endpoint_ = std::move(**bound);
  host->node_id_hex_ = config.node_key.identity().to_hex();
  host->seed_proof_ = std::make_shared<SeedProofGate>(std::move(config.membership), config.node_key.identity());
  PairingRoute pairing{config.node_key.identity(), host->ceremony_gate_, host->pair_timers_};
  RegisterNodeConn register_node = [shared = host->shared_, ex](quic::Connection conn, std::set<std::string> proven) {
    register_conn(shared, ex, std::move(conn), std::move(proven));
  };
  runtime::spawn(ex, accept_loop(host->endpoint_, ex, host->seed_proof_, std::move(pairing), std::move(register_node)),
                 "accept loop");
  pairing::start_pairhost(ex, host->endpoint_, config.relay, config.no_mdns, config.bind_mode, host->pair_timers_);
  return host;
}

NetHost::~NetHost() {
  // Tear down while the runtime still runs, so the tasks waiting on streams and connections see their ends
  // and finish before the runtime's context is destroyed.
  auto streams = shared_->streams.take_all();
  auto conns = shared_->conns.take_all();
  streams.clear();
  conns.clear();
  if (!endpoint_) return;
  // The endpoint shuts down on its strand: let its connections go and the closing work run before the
  // runtime (and every task frame on it) is destroyed. Bounded, since nothing must hang a teardown.
  endpoint_.close();
  quic::Endpoint endpoint = std::move(endpoint_);
  (void)runtime::block_on<bool>(*runtime_, std::chrono::milliseconds(2000), [endpoint](Abandon) -> Task<bool> {
    return drain_endpoint(endpoint);
  });
}

template <class T>
IoResult<T> NetHost::bounded(std::function<Task<IoResult<T>>(Abandon)> op, std::function<std::string_view()> why) {
  const auto bound = op_bound();
  auto r = runtime::block_on<IoResult<T>>(*runtime_, bound, std::move(op));
  if (!r) return std::unexpected(why ? op_bound_exceeded(bound, why()) : op_bound_exceeded(bound));
  return std::move(*r);
}

pairing::PairJoinOutcome NetHost::pair_join(const std::string& subnet, const std::string& code,
                                            const std::optional<quic::EndpointAddr>& responder) {
  auto endpoint = endpoint_;
  auto ex = runtime_->executor();
  auto timers = pair_timers_->get();
  // The code is read where the caller holds it, not captured: a captured copy is moved into the operation,
  // and a short text leaves its bytes in the object it was moved from. Without a deadline the wait outlasts
  // the ceremony, which wipes the one copy it takes.
  auto outcome = runtime::block_on<pairing::PairJoinOutcome>(*runtime_, std::nullopt, [=, &code](Abandon) {
    return pairing::join_ceremony(ex, endpoint, subnet, code, responder, timers);
  });
  // Without a deadline the blocking entry always yields the operation's result.
  return std::move(*outcome);
}

size_t NetHost::conn_count() { return shared_->conns.size(); }

json::Value NetHost::own_addr() const { return quic::endpoint_addr_to_json(quic::endpoint_addr(endpoint_)); }

void NetHost::set_proof_context(std::optional<mesh::ProofContext> context) {
  seed_proof_->set_context(std::move(context));
}

IoResult<std::pair<uint64_t, std::string>> NetHost::dial_peer(const quic::EndpointAddr& addr) {
  auto endpoint = endpoint_;
  auto shared = shared_;
  auto ex = runtime_->executor();
  SeedProofInputs proof_inputs = seed_proof_->inputs(own_addr());
  return bounded<std::pair<uint64_t, std::string>>([endpoint, shared, ex, addr, proof_inputs](Abandon ab) {
    return dial_body(endpoint, shared, ex, addr, proof_inputs, std::move(ab));
  });
}

std::pair<uint64_t, std::string> NetHost::dial_loopback() {
  std::lock_guard loopback(loopback_mu_);
  if (loopback_conn_) return {*loopback_conn_, node_id_hex_};
  const uint64_t id = shared_->conns.insert(NetConn{quic::Connection{}, node_id_hex_, {}});
  loopback_conn_ = id;
  return {id, node_id_hex_};
}

std::optional<std::string> NetHost::conn_remote_id_hex(uint64_t conn_id) {
  auto entry = shared_->conns.find(conn_id);
  if (!entry) return std::nullopt;
  return std::move(entry->remote_id_hex);
}

std::optional<json::Value> NetHost::conn_remote_addr(uint64_t conn_id) {
  auto entry = shared_->conns.find(conn_id);
  if (!entry || !entry->connection) return std::nullopt;
  return quic::endpoint_addr_to_json(quic::remote_endpoint_addr(entry->connection));
}

void NetHost::subscribe_presence(ipc::ClientWriterPtr writer, uint64_t from_seq) {
  shared_->presence.attach(std::move(writer), from_seq);
}

void NetHost::unsubscribe_presence(const ipc::ClientWriter* writer) { shared_->presence.detach(writer); }

IoResult<uint64_t> NetHost::open_stream(uint64_t conn_id) {
  auto entry = shared_->conns.find(conn_id);
  if (!entry) return std::unexpected(IoError{IoKind::NotFound, fmt::format("no such conn {}", conn_id), {}});
  quic::Connection conn = std::move(entry->connection);
  std::string remote_hex = std::move(entry->remote_id_hex);
  auto ex = runtime_->executor();
  if (!conn) {
    // The loopback connection: an in-memory pipe pair, registered without any wait.
    auto [a, b] = runtime::duplex_pipe(ex);
    register_stream(shared_, ex, conn_id, remote_hex, std::move(b.writer), std::move(b.reader), false);
    return register_stream(shared_, ex, conn_id, remote_hex, std::move(a.writer), std::move(a.reader), true);
  }
  auto shared = shared_;
  // An open that ran out of time waiting for stream credit says so: the peer is there, its streams are not done.
  auto why = [conn]() -> std::string_view {
    switch (conn.open_wait()) {
      case quic::OpenWait::PeerLimit: return "peer's stream limit reached";
      case quic::OpenWait::HostBound: return "this host's bound on open streams reached";
      case quic::OpenWait::None: break;
    }
    return {};
  };
  return bounded<uint64_t>(
      [conn, shared, ex, conn_id, remote_hex](Abandon ab) {
        return open_bi_and_register(conn, shared, ex, conn_id, remote_hex, std::move(ab));
      },
      why);
}

IoResult<void> NetHost::send_stream(uint64_t stream_id, std::span<const uint8_t> bytes, bool finish,
                                    SendWait wait) {
  std::vector<uint8_t> copy = piece_buffer();
  copy.assign(bytes.begin(), bytes.end());
  return send_stream_owned(stream_id, std::move(copy), finish, wait);
}

IoResult<void> NetHost::send_stream_owned(uint64_t stream_id, std::vector<uint8_t>&& bytes, bool finish,
                                          SendWait wait) {
  auto queue = shared_->streams.send_queue(stream_id);
  if (!queue) return std::unexpected(no_such_stream(stream_id));
  const auto bound = op_bound();
  auto sent = queue->send_owned(std::move(bytes), finish, wait, bound);
  if (!sent) return std::unexpected(op_bound_exceeded(bound));
  return std::move(*sent);
}

std::vector<ipc::NetStreamInfo> NetHost::list_streams() { return shared_->streams.list(); }

IoResult<void> NetHost::subscribe_stream(uint64_t stream_id, ipc::ClientWriterPtr writer, uint64_t from_seq,
                                         const std::atomic<uint64_t>* drain_appends) {
  // With the trace on the attach writes the second line itself, before it lets the log's lock go.
  return shared_->streams.attach(stream_id, std::move(writer), from_seq, [&](uint64_t waited_us) {
    trace_subscribe_lookup(stream_id, waited_us, drain_appends);
  });
}

void NetHost::unsubscribe_stream(uint64_t stream_id, const ipc::ClientWriter* writer) {
  if (auto log = shared_->streams.log(stream_id)) log->detach(writer);
}

}  // namespace kiv::net
