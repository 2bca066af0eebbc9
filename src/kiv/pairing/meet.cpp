/*
 * Lets a joiner find a member through endpoint ids that both sides derive from the subnet name and
 * the time step. The member binds an endpoint with meet_listen and answers each connection through
 * meet_answer, which hands out the address of its main endpoint. The joiner's meet_seek probes the
 * ids of its step window in parallel, takes the first address that comes back and opens the
 * pairing connection to it. The waits on a peer during a probe are bounded from outside by
 * with_timeout, so the inner coroutines carry no limits of their own.
 */
#include "kiv/pairing/meet.hpp"

#include <fmt/format.h>

#include "kiv/base/byte_codec.hpp"
#include "kiv/base/duration.hpp"
#include "kiv/crypto/hash.hpp"
#include "kiv/crypto/secret.hpp"
#include "kiv/json/value.hpp"
#include "kiv/pairing/labels.hpp"
#include "kiv/runtime/task_set.hpp"
#include "kiv/runtime/time.hpp"

namespace kiv::pairing {

using runtime::Task;

namespace {

MeetError meet_protocol(std::string text) { return MeetError::protocol(std::move(text)); }

// Declared ahead because meet_answer uses it before its definition further down.
Task<void> wait_closed(quic::Connection conn, std::chrono::milliseconds limit);

}  // namespace

// Deterministic, which is what makes the meeting work: the same token gives the same key on both
// sides with nothing exchanged. The 33 label bytes come first, then the token, and the 32-byte
// digest is exactly the size of an Ed25519 seed. The digest is wiped once the key is built, since
// it is the private half.
proto::NodeKey rendezvous_key(const RendezvousToken& token) {
  std::vector<uint8_t> input(kRendezvousIdLabel.begin(), kRendezvousIdLabel.end());
  input.insert(input.end(), token.begin(), token.end());
  auto digest = crypto::sha256(input);
  auto key = proto::NodeKey::from_seed(digest);
  crypto::wipe(digest);
  return key;
}

// Goes from (subnet, step) to token to key and keeps the public half alone. It touches no network,
// so it tells where a member would be, not whether one is there.
quic::EndpointId rendezvous_endpoint_id(std::string_view subnet, uint64_t step) {
  return quic::EndpointId{rendezvous_key(rendezvous_token(subnet, step)).identity().to_bytes()};
}

Task<std::expected<quic::Endpoint, quic::EndpointError>> meet_listen(runtime::Executor ex, std::string subnet,
                                                                     uint64_t step, quic::RelayChoice relay,
                                                                     bool no_mdns, quic::BindMode bind_mode) {
  quic::BindOptions options;
  {
    // The inner block ends the key's life before the bind is awaited; from there on the seed is
    // held in options.
    auto key = rendezvous_key(rendezvous_token(subnet, step));
    options.secret_key = key.seed_bytes();
  }
  options.relay = std::move(relay);
  options.alpns = {std::string(kPairMeetAlpn)};
  options.no_mdns = no_mdns;
  options.bind_mode = bind_mode;
  options.max_connections = kMeetAnswering;
  auto bound = co_await quic::bind_endpoint(ex, options);
  // Runs whether or not the bind succeeded, as `bound` is returned after it.
  crypto::wipe(options.secret_key);
  co_return bound;
}

namespace {

// Reads the probe and writes the answer; no wait of its own is bounded (meet_answer bounds them).
Task<MeetResult> answer_probe(quic::Connection conn, quic::EndpointAddr answer) {
  // The QUIC layer hands out connections whose handshake has completed; "connecting: {}" has no case here.
  auto stream = co_await conn.accept_stream();
  if (!stream) co_return std::unexpected(meet_protocol(fmt::format("accept_bi: {}", stream.error().message)));
  // Waits for the prober's end of stream, so a probe that is sent but never finished holds the
  // answer back until meet_answer's limit cuts in. The content is not looked at.
  auto probe = co_await stream->read_to_end(kMeetProbeMax);
  if (!probe) co_return std::unexpected(meet_protocol(fmt::format("read probe: {}", probe.error().message)));
  auto text = json::write_compact(quic::endpoint_addr_to_json(answer));
  if (!text) co_return std::unexpected(meet_protocol("encode addr: address does not serialize"));
  std::vector<uint8_t> reply;
  // Room for the 4-byte length and the text, so that both go out in one write: an address of 120
  // bytes of JSON makes a reply of 124.
  reply.reserve(4 + text->size());
  append_field(reply, *text);
  auto w = co_await stream->write_all(reply);
  if (!w)
    co_return std::unexpected(meet_protocol(fmt::format("write addr: {}", w.error().message)));
  auto f = co_await stream->finish();
  // The prober closes as soon as it has read the whole answer, which may come before our end of stream is out.
  const bool met = !f && f.error().kind == quic::ErrorKind::ApplicationClose && f.error().code == kMeetCloseCode &&
                   f.error().reason == kMeetCloseReason;
  // A failed finish is an error unless the prober closed with the agreed code and reason, which
  // proves that it has read the whole answer.
  if (!f && !met)
    co_return std::unexpected(meet_protocol(fmt::format("finish: {}", f.error().message)));
  co_return MeetResult{};
}

}  // namespace

// Applies `wait` twice, once to the probe and answer together and once to the prober's close. With
// the default of 10 s a slow prober can hold the connection for about 20 s.
Task<MeetResult> meet_answer(quic::Connection conn, quic::EndpointAddr answer, std::chrono::milliseconds wait) {
  auto answered = co_await runtime::with_timeout(wait, answer_probe(conn, std::move(answer)));
  if (!answered) {
    // The reason is left empty here and below, so "met" stays a signal that comes from the
    // prober's side alone.
    conn.close(kMeetCloseCode, "");
    co_return std::unexpected(meet_protocol(
        fmt::format("no probe within {}", duration_text(wait, DurationStyle::WholeUnit))));
  }
  // The outer optional was about time; this layer is the result of answer_probe, whose error goes
  // to the caller unchanged.
  if (!*answered) {
    conn.close(kMeetCloseCode, "");
    co_return std::move(*answered);
  }
  // The prober closes once it has read the answer; one that never does is dropped after `wait`.
  co_await wait_closed(conn, wait);
  conn.close(kMeetCloseCode, "");
  co_return MeetResult{};
}

// Serves exactly one connection. If its handshake or probe fails, that error is returned and no
// further connection is taken, so a caller that wants more must call again.
Task<MeetResult> meet_serve_one(quic::Endpoint endpoint, quic::EndpointAddr answer,
                                std::chrono::milliseconds close_wait) {
  auto incoming = co_await quic::accept_incoming(endpoint);
  if (!incoming) {
    co_return std::unexpected(
        MeetError::from_endpoint(quic::EndpointError{quic::EndpointError::Kind::Bind, "meet endpoint closed"}));
  }
  auto conn = co_await incoming->accept();
  if (!conn) co_return std::unexpected(meet_protocol(fmt::format("accept: {}", conn.error().message)));
  co_return co_await meet_answer(*conn, std::move(answer), close_wait);
}

namespace {

Task<MeetResult> send_probe(quic::Stream stream) {
  const std::array<uint8_t, 1> probe{kMeetProbeByte};
  auto w = co_await stream.write_all(probe);
  if (!w) co_return std::unexpected(meet_protocol(fmt::format("write probe: {}", w.error().message)));
  // Ending the stream is part of the probe: answer_probe reads up to the end before it replies.
  auto f = co_await stream.finish();
  if (!f) co_return std::unexpected(meet_protocol(fmt::format("finish probe: {}", f.error().message)));
  co_return MeetResult{};
}

// The length is checked before the answer's buffer is made.
Task<std::expected<quic::EndpointAddr, MeetError>> read_answer(quic::Stream stream) {
  // Length prefix first, as a big-endian u32: the bytes 00 00 01 2C announce 300 bytes of JSON.
  std::array<uint8_t, 4> len{};
  auto got_len = co_await stream.read_exact(len);
  if (!got_len) co_return std::unexpected(meet_protocol(fmt::format("read len: {}", got_len.error().message)));
  const uint32_t n = u32_of(len);
  // A length of 4096 still passes and 4097 is turned down. The number comes from the peer, so
  // without this check it would decide how much memory is allocated.
  if (n > kMeetAnswerMax) co_return std::unexpected(meet_protocol(fmt::format("meet reply too large: {}", n)));
  std::vector<uint8_t> body(n);
  // Stops after n bytes and does not wait for the end of the stream, which is why the close in
  // meet_probe can overtake the member's finish.
  auto got_body = co_await stream.read_exact(body);
  if (!got_body) co_return std::unexpected(meet_protocol(fmt::format("read addr: {}", got_body.error().message)));
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!value) co_return std::unexpected(meet_protocol(fmt::format("decode addr: {}", value.error())));
  auto addr = quic::endpoint_addr_from_json(*value);
  if (!addr) co_return std::unexpected(meet_protocol(fmt::format("decode addr: {}", addr.error())));
  co_return std::move(*addr);
}

// The result is dropped on purpose: a close and a passed limit both lead the caller to close its
// own side.
Task<void> wait_closed(quic::Connection conn, std::chrono::milliseconds limit) {
  (void)co_await runtime::with_timeout(limit, conn.closed());
}

}  // namespace

Task<std::expected<quic::EndpointAddr, MeetError>> meet_probe(quic::Endpoint endpoint, quic::EndpointAddr target) {
  auto conn = co_await quic::connect_endpoint(endpoint, std::move(target), std::string(kPairMeetAlpn));
  if (!conn) co_return std::unexpected(MeetError::from_endpoint(conn.error()));
  auto stream = co_await conn->open_stream();
  if (!stream) co_return std::unexpected(meet_protocol(fmt::format("open_bi: {}", stream.error().message)));
  auto sent = co_await send_probe(*stream);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto answer = co_await read_answer(*stream);
  // Sent just for an answer that was read and decoded. After a failed read the member must not see
  // "met", which it would take for success.
  if (answer) conn->close(kMeetCloseCode, kMeetCloseReason);
  co_return answer;
}

// One limit covers the whole probe: the dial, the byte sent and the answer read. An id nobody
// serves therefore costs at most `limit`.
Task<std::expected<quic::EndpointAddr, MeetError>> meet_probe_task(quic::Endpoint endpoint,
                                                                   quic::EndpointAddr target,
                                                                   std::chrono::milliseconds limit) {
  auto r = co_await runtime::with_timeout(limit, meet_probe(std::move(endpoint), std::move(target)));
  if (!r) co_return std::unexpected(meet_protocol("meet probe timed out"));
  co_return std::move(*r);
}

Task<std::expected<quic::Connection, MeetError>> meet_seek(runtime::Executor ex, quic::Endpoint endpoint,
                                                           std::string subnet, uint64_t step,
                                                           std::chrono::milliseconds probe_limit) {
  using Probe = std::expected<quic::EndpointAddr, MeetError>;
  // The probes run side by side, so ids of the window that nobody serves do not delay the one that
  // answers.
  runtime::TaskSet<Probe> probes(ex, "rendezvous probe");
  for (const auto& token : rendezvous_window(subnet, step)) {
    auto id = rendezvous_key(token).identity().to_bytes();
    if (auto valid = proto::NodeIdentity::from_bytes(id); !valid)
      co_return std::unexpected(meet_protocol(fmt::format("derived id invalid: {}", valid.error().to_string())));
    // The address list is empty because the joiner knows nothing but the id; finding a path to it
    // is left to the QUIC layer.
    probes.spawn(meet_probe_task(endpoint, quic::EndpointAddr{quic::EndpointId{id}, {}}, probe_limit));
  }
  // Returned as it stands if the window yields no probe; otherwise each failed probe replaces it.
  MeetError last = meet_protocol("rendezvous window empty");
  // Results come in the order the probes finish, not in the order of the window, so the quickest
  // answer wins.
  while (auto probe = co_await probes.join_next()) {
    if (!*probe) {
      last = std::move(probe->error());
      continue;
    }
    // One address is enough, so the remaining probes are stopped before the dial.
    probes.abort_all();
    auto conn = co_await quic::connect_endpoint(endpoint, std::move(**probe), std::string(kPairAlpn));
    // There is no falling back to another probe here, as they have been aborted. In a rendezvous
    // search, dial_responder's next pass starts over with fresh ones.
    if (!conn) co_return std::unexpected(MeetError::from_endpoint(conn.error()));
    co_return std::move(*conn);
  }
  co_return std::unexpected(std::move(last));
}

}  // namespace kiv::pairing
