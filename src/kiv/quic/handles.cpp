// The application handles: each operation hops onto the endpoint's strand and back.
#include <algorithm>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "kiv/quic/bind_seams.hpp"
#include "kiv/quic/conn_impl.hpp"
#include "kiv/quic/endpoint_impl.hpp"
#include "kiv/quic/handles.hpp"
#include "kiv/quic/stream_impl.hpp"

namespace kiv::quic {
namespace detail {

Incoming make_incoming(Connection c) { return Incoming(std::move(c)); }

namespace {
// Closes the endpoint on its strand. The runtime destroys it unrun only while shutting down, when no worker
// runs any more: the endpoint is then abandoned, so its connections do not keep it alive.
class CloseOnStrand {
 public:
  explicit CloseOnStrand(std::shared_ptr<EndpointImpl> ep) : ep_(std::move(ep)) {}
  // The source is left null, so destroying a moved-from handler abandons nothing. asio moves the
  // handler on its way into the queue.
  CloseOnStrand(CloseOnStrand&& o) noexcept : ep_(std::exchange(o.ep_, nullptr)) {}
  CloseOnStrand& operator=(CloseOnStrand&&) = delete;
  ~CloseOnStrand() {
    if (ep_) ep_->abandon();
  }
  // ep_ is emptied before close() runs, so the destructor that follows finds null. Only a handler
  // destroyed unrun reaches abandon().
  void operator()() { std::exchange(ep_, nullptr)->close(); }

 private:
  std::shared_ptr<EndpointImpl> ep_;
};
}  // namespace

std::shared_ptr<StreamRef> stream_ref(std::shared_ptr<ConnRef> conn, std::shared_ptr<StreamImpl> s) {
  auto ref = std::make_shared<StreamRef>();
  ref->conn = std::move(conn);
  ref->s = std::move(s);
  return ref;
}

void post_close(const std::shared_ptr<EndpointImpl>& ep) { asio::post(ep->strand, CloseOnStrand(ep)); }

// The last handle may be dropped on any thread, so the close is posted. The handler holds its own
// shared pointer, which outlives this object.
EndpointRef::~EndpointRef() { post_close(ep); }

// The connection is captured by its own pointer because this ConnRef is gone when the handler
// runs. The members are released after the post, so the connection's close is queued ahead of any
// endpoint close that releasing ep sets off.
ConnRef::~ConnRef() {
  asio::post(conn->ep_strand(), [c = conn] {
    c->close_app(0, "", QuicError{ErrorKind::LocallyClosed, "connection closed locally", 0, {}});
  });
}

// Both pointers are copied into the handler: the stream is released on the strand after this
// object is gone, and the connection must still exist then.
StreamRef::~StreamRef() {
  asio::post(conn->conn->ep_strand(), [c = conn->conn, s = s] { c->release_stream(s); });
}

}  // namespace detail

namespace {
// The error for a handle whose ref_ is null, such as one that was moved from.
QuicError no_handle() { return QuicError{ErrorKind::LocallyClosed, "no connection", 0, {}}; }

// What a handle of a connection of `ref`'s endpoint holds: the connection and, keeping it alive, the endpoint.
std::shared_ptr<detail::ConnRef> conn_ref(const std::shared_ptr<detail::EndpointRef>& ref,
                                          std::shared_ptr<detail::ConnImpl> conn) {
  auto cref = std::make_shared<detail::ConnRef>();
  cref->ep = ref;
  cref->conn = std::move(conn);
  return cref;
}
}  // namespace

// ---- Endpoint ----

Task<Result<Endpoint>> detail::bind(runtime::Executor ex, BindOptions options, TransportConfig transport,
                                    BindSeams seams) {
  // The EndpointRef is made only once creation succeeded, because its destructor posts a close and
  // needs an endpoint to close.
  auto ep = EndpointImpl::create(ex, options, transport, seams);
  if (!ep) co_return std::unexpected(ep.error());
  (*ep)->start();
  auto ref = std::make_shared<EndpointRef>();
  ref->ep = std::move(*ep);
  co_return EndpointAccess::make(std::move(ref));
}

Task<Result<Endpoint>> Endpoint::bind(runtime::Executor ex, BindOptions options, TransportConfig transport) {
  return detail::bind(std::move(ex), std::move(options), std::move(transport), {});
}

// The reference points into the endpoint, so it is valid only while some handle keeps that
// endpoint alive.
const EndpointId& Endpoint::id() const { return ref_->ep->own_addr.id; }
EndpointAddr Endpoint::addr() const { return ref_->ep->own_addr; }
// Read without a hop to the strand, so the number may be out of date by the time the caller uses
// it.
size_t Endpoint::connection_count() const { return ref_->ep->conn_count.load(); }

Task<Result<Connection>> Endpoint::connect(EndpointAddr to, std::string alpn) {
  // The copy lives in the coroutine frame and keeps the endpoint up while the dial is suspended,
  // even if the caller drops its handle meanwhile. The other operations here copy ref_ for the
  // same reason.
  auto ref = ref_;
  auto c = co_await runtime::run_on(ref->ep->strand, ref->ep->connect_bounded(std::move(to), std::move(alpn)));
  if (!c) co_return std::unexpected(c.error());
  co_return Connection(conn_ref(ref, std::move(*c)));
}

Task<std::optional<Incoming>> Endpoint::accept() {
  auto ref = ref_;
  auto c = co_await runtime::run_on(ref->ep->strand, ref->ep->accept());
  // A null connection means there is nothing more to hand out, and becomes an empty optional
  // rather than an error.
  if (!c) co_return std::nullopt;
  co_return detail::make_incoming(Connection(conn_ref(ref, std::move(*c))));
}

Task<std::vector<Incoming>> Endpoint::accept_all() {
  auto ref = ref_;
  auto waiting = co_await runtime::run_on(ref->ep->strand, ref->ep->accept_all());
  std::vector<Incoming> out;
  out.reserve(waiting.size());
  // Each connection gets its own ConnRef, so dropping one Incoming closes that connection alone.
  for (auto& c : waiting) out.push_back(detail::make_incoming(Connection(conn_ref(ref, std::move(c)))));
  co_return out;
}

// Returns before the endpoint has closed. The handle keeps its reference, so dropping the last one
// posts a second close later, and EndpointImpl::close() has to accept being called again.
void Endpoint::close() { detail::post_close(ref_->ep); }

// Hands out a copy that shares the ConnRef, so the connection stays open until both the Incoming
// and the copies are gone.
Task<Result<Connection>> Incoming::accept() { co_return conn_; }

// ---- Connection ----

const EndpointId& Connection::remote_id() const { return ref_->conn->remote_id; }
const std::string& Connection::alpn() const { return ref_->conn->alpn; }
SocketAddr Connection::remote_address() const { return ref_->conn->remote_address(); }
uint64_t Connection::stable_id() const { return ref_->conn->stable_id; }

Task<Result<Stream>> Connection::open_stream() {
  if (!ref_) co_return std::unexpected(no_handle());
  auto ref = ref_;
  auto s = co_await runtime::run_on(ref->conn->ep_strand(), ref->conn->open_stream());
  if (!s) co_return std::unexpected(s.error());
  // The stream's handle takes over this reference, so an open stream keeps its connection from
  // being closed by a dropped Connection.
  co_return Stream(detail::stream_ref(std::move(ref), std::move(*s)));
}

OpenWait Connection::open_wait() const { return ref_->conn->open_wait.load(); }

Task<Result<Stream>> Connection::accept_stream() {
  if (!ref_) co_return std::unexpected(no_handle());
  auto ref = ref_;
  auto s = co_await runtime::run_on(ref->conn->ep_strand(), ref->conn->accept_stream());
  if (!s) co_return std::unexpected(s.error());
  co_return Stream(detail::stream_ref(std::move(ref), std::move(*s)));
}

void Connection::close(uint64_t code, std::string_view reason) {
  // The reason is copied into a string because the caller's view may be gone when the handler
  // runs. The same code and text go into the error recorded locally.
  asio::post(ref_->conn->ep_strand(), [c = ref_->conn, code, r = std::string(reason)] {
    c->close_app(code, r, QuicError{ErrorKind::LocallyClosed, "connection closed locally", code, r});
  });
}

Task<QuicError> Connection::closed() {
  auto ref = ref_;
  co_return co_await runtime::run_on(ref->conn->ep_strand(), ref->conn->closed());
}

// ---- Stream ----

int64_t Stream::id() const { return ref_->s->id; }

// The strand writes straight into the caller's memory, so buf must stay valid until the task has
// completed.
Task<Result<size_t>> Stream::read(std::span<uint8_t> buf) {
  auto ref = ref_;
  // A reference into what ref holds. It stays valid across the suspension because ref is in this
  // frame.
  auto& c = ref->conn->conn;
  co_return co_await runtime::run_on(c->ep_strand(), c->read(ref->s, buf));
}

Task<Result<std::optional<std::vector<uint8_t>>>> Stream::read_chunk(size_t max) {
  std::vector<uint8_t> buf(max);
  auto n = co_await read(buf);
  if (!n) co_return std::unexpected(n.error());
  // Zero bytes mean the end of the stream, reported as an empty optional. With max 0 a read of
  // zero says nothing about the end, so an empty vector is returned instead. With max 1024 and 300
  // bytes read, the result is a vector of 300.
  if (*n == 0 && max > 0) co_return std::optional<std::vector<uint8_t>>{};
  buf.resize(*n);
  co_return std::optional<std::vector<uint8_t>>(std::move(buf));
}

namespace {
// On the strand: the same ends as ConnImpl::read, waited for without a lent buffer. Once bytes are there the
// read takes them at once, so the buffer made for them is never lent.
Task<Result<std::vector<uint8_t>>> read_available_on(std::shared_ptr<detail::ConnImpl> c,
                                                     std::shared_ptr<detail::StreamImpl> s, size_t max) {
  // A stream this side refused after taking it (room for another party's) ends its reader at once, not when
  // its peer answers the refusal.
  while (s->rx.empty() && !s->rx_reset && !s->rx_fin && !s->closed && !c->close_error && !s->hold.refused()) {
    // A wake only says that something changed, so the loop tests every condition again. False
    // means this coroutine was cancelled.
    if (!co_await s->ev.wait()) co_return std::unexpected(detail::cancelled_error());
  }
  // The connection's error is reported only when the stream has no bytes, reset or end of its own
  // left to deliver; those go to read() first.
  if (s->rx.empty() && !s->rx_reset && !s->rx_fin && c->close_error) co_return std::unexpected(*c->close_error);
  // Sized by what is there: with max 65536 and 1200 bytes waiting, 1200 are allocated.
  std::vector<uint8_t> buf(std::min(max, s->rx.size()));
  auto n = co_await c->read(s, buf);
  if (!n) co_return std::unexpected(n.error());
  buf.resize(*n);
  co_return buf;
}
}  // namespace

Task<Result<std::vector<uint8_t>>> Stream::read_available(size_t max) {
  auto ref = ref_;
  auto& c = ref->conn->conn;
  co_return co_await runtime::run_on(c->ep_strand(), read_available_on(c, ref->s, max));
}

// Repeats short reads until buf is full: for 10 bytes, a read of 6 leaves a span of 4 for the
// next. An empty buf succeeds without reading. After a failure, the bytes already read are in buf
// and gone from the stream.
Task<Result<void>> Stream::read_exact(std::span<uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(QuicError{ErrorKind::Finished, "stream ended early", 0, {}});
    buf = buf.subspan(*n);
  }
  co_return Result<void>{};
}

Task<Result<std::vector<uint8_t>>> Stream::read_to_end(size_t limit) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    // Tested before appending, so exactly limit bytes pass. With limit 100000 and 65536 held,
    // 34464 more are accepted and 34465 fail. On failure what was collected is discarded.
    if (out.size() + *n > limit) {
      co_return std::unexpected(QuicError{ErrorKind::Limit, fmt::format("stream longer than {} bytes", limit), 0, {}});
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

// data, and taken when it is given, are used on the strand while the caller is suspended, so both
// must outlive the task.
Task<Result<void>> Stream::write_all(std::span<const uint8_t> data, size_t* taken) {
  auto ref = ref_;
  auto& c = ref->conn->conn;
  co_return co_await runtime::run_on(c->ep_strand(), c->write_all(ref->s, data, taken));
}

Task<Result<void>> Stream::write_whole(std::span<const uint8_t> data) {
  auto ref = ref_;
  auto& c = ref->conn->conn;
  co_return co_await runtime::run_on(c->ep_strand(), c->write_all(ref->s, data, nullptr, true));
}

Task<Result<void>> Stream::finish() {
  auto ref = ref_;
  auto& c = ref->conn->conn;
  co_return co_await runtime::run_on(c->ep_strand(), c->finish(ref->s));
}

// Returns at once, and the outcome is not reported. The handler holds the connection and the
// stream, so the handle may be dropped right after.
void Stream::reset(uint64_t code) {
  asio::post(ref_->conn->conn->ep_strand(), [c = ref_->conn->conn, s = ref_->s, code] { c->reset_stream(s, code); });
}

}  // namespace kiv::quic
