#include "kiv/broker/broker.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/invariant.hpp"
#include "kiv/base/signals.hpp"
#include "kiv/broker/echo.hpp"
#include "kiv/broker/requests.hpp"
#include "kiv/broker/trace.hpp"

namespace kiv::broker {

IoResult<SessionBrokerPtr> bind_broker(std::string_view name, const std::filesystem::path& effects_log_path,
                                       net::NetHostPtr host, const BrokerOptions& options) {
  ignore_sigpipe();
  auto listener = ipc::bind_local(name);
  if (!listener) return std::unexpected(listener.error());
  auto journal = EffectJournal::open(effects_log_path);
  if (!journal) return std::unexpected(journal.error());
  return std::make_shared<SessionBroker>(std::move(*listener), std::move(*journal), std::move(host), options);
}

namespace {

// Accept failures that pass: descriptors or memory short for a while, a client that went before it was taken.
// Anything else means the listener itself is gone.
bool accept_failure_passes(const IoError& e) {
  if (!e.os_code) return false;
  switch (*e.os_code) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

// Consecutive passing failures: the first is logged, the wait between tries doubles up to a bound, and the
// next client given a thread of its own ends the burst.
class AcceptBackoff {
 public:
  void failed(std::string_view why) {
    if (failures_++ == 0) {
      diag_line(fmt::format("BROKER_ACCEPT_FAILED: {} \u2014 backing off, still accepting", why));
      wait_ = kFirstWait;
    } else {
      wait_ = std::min(wait_ * 2, kMaxWait);
    }
    std::this_thread::sleep_for(wait_);
  }
  void accepted() {
    if (failures_ == 0) return;
    diag_line(fmt::format("BROKER_ACCEPT_RECOVERED: accepting again after {} failed accepts", failures_));
    failures_ = 0;
  }

 private:
  static constexpr std::chrono::milliseconds kFirstWait{10};
  static constexpr std::chrono::milliseconds kMaxWait{500};
  uint64_t failures_ = 0;
  std::chrono::milliseconds wait_{kFirstWait};
};

// Serves the connection on a detached thread of its own; throws when no thread can be started, and the
// connection is then closed.
void start_connection_thread(const SessionBrokerPtr& broker, ipc::Stream stream, const ThreadSpawner& spawn) {
  // The stream is held by a shared cell: a std::function must be copyable.
  auto held = std::make_shared<ipc::Stream>(std::move(stream));
  spawn([broker, held] {
    run_guarded("broker connection", [&] { (void)handle_connection(broker, std::move(*held)); });
  });
}

}  // namespace

IoError serve(SessionBrokerPtr broker, const ThreadSpawner& spawn) {
  AcceptBackoff backoff;
  for (;;) {
    auto stream = ipc::accept_client(broker->listener);
    if (!stream) {
      if (!accept_failure_passes(stream.error())) return stream.error();
      backoff.failed(stream.error().message);
      continue;
    }
    try {
      start_connection_thread(broker, std::move(*stream), spawn);
    } catch (const std::exception& e) {
      // Threads or memory short, like descriptors: that one client is refused, and the next may be served.
      backoff.failed(fmt::format("no thread for a new client, refused it: {}", e.what()));
      continue;
    }
    backoff.accepted();
  }
}

namespace {

// What a connection must undo when it goes.
struct ConnectionBook {
  std::vector<uint64_t> subscribed_sessions;
  std::vector<uint64_t> subscribed_streams;
  bool presence_subscribed = false;
};

// A client that subscribes to one log again and again is undone once.
void keep_once(std::vector<uint64_t>& ids, uint64_t id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

void trace_drain(std::string_view event) {
  if (!wedge_trace_enabled()) return;
  wedge_trace_switched(fmt::format("WEDGE_TRACE {} drain_appends={}", event, trace_counters().drain_appends.load()));
}

// Detaches this client from every session it spawned or subscribed to, matched by writer identity.
void clean_up(SessionBroker& broker, const ConnectionBook& book, const ClientWriterPtr& writer) {
  broker.sessions->detach_client(book.subscribed_sessions, writer);
  if (!broker.net) return;
  for (uint64_t id : book.subscribed_streams) broker.net->unsubscribe_stream(id, writer.get());
  if (book.presence_subscribed) broker.net->unsubscribe_presence(writer.get());
}

// Serves the connection's frames until its receive side ends, keeping in `book` what is to be undone.
void serve_requests(SessionBroker& broker, platform::LocalRecvHalf& recv, const ClientWriterPtr& writer,
                    ConnectionBook& book) {
  std::string body;  // kept from frame to frame: a stream of 64 KiB pieces reads into one buffer
  for (;;) {
    auto frame = ipc::read_frame_into(recv, body);
    if (!frame) break;
    const std::string& kind = frame->kind;
    if (wedge_trace_enabled() && (kind == "subscribe" || kind == "net-stream-subscribe" || kind == "endpoint-input")) {
      wedge_trace_switched(fmt::format("WEDGE_TRACE conn_read kind={} drain_appends_at_read={}", kind,
                                       trace_counters().drain_appends.load()));
    }
    const RequestEntry* entry = find_request(kind);
    if (entry == nullptr) {
      send_error(writer, fmt::format("unknown command kind {}", cut_echo(kind)));
      continue;
    }
    auto result = entry->dispatch(broker, *entry, frame->payload, writer);
    if (!result) {
      send_error(writer, result.error());
      continue;
    }
    switch (entry->keeps) {
      case Keeps::SessionId:
        keep_once(book.subscribed_sessions, *result);
        break;
      case Keeps::StreamId:
        keep_once(book.subscribed_streams, *result);
        break;
      case Keeps::PresenceFlag:
        book.presence_subscribed = true;
        break;
      case Keeps::Nothing:
        break;
    }
  }
}

}  // namespace

IoResult<void> handle_connection(const SessionBrokerPtr& broker, ipc::Stream stream) {
  auto [recv, send] = std::move(stream).split();
  // Replies and events are written by broker and network threads alike: a client that stops reading must not
  // hold them for ever (the writer shuts the connection down after a failed send).
  timeval send_timeout{static_cast<time_t>(broker->client_send_timeout.count()), 0};
  ::setsockopt(send.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  auto writer = std::make_shared<ipc::ClientWriter>(std::move(send));
  trace_drain("conn_open");
  if (auto hello = ipc::recv_hello(recv, ipc::Role::Brain); !hello) return std::unexpected(hello.error());
  trace_drain("conn_hello");

  ConnectionBook book;
  try {
    serve_requests(*broker, recv, writer, book);
  } catch (...) {
    // A request that threw (a pump whose thread could not start, a broken invariant) ends the connection, and
    // what it had set up is undone all the same.
    clean_up(*broker, book, writer);
    throw;
  }
  clean_up(*broker, book, writer);
  return {};
}

}  // namespace kiv::broker
