#include "kiv/pairing/supervisor.hpp"

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/pairing/fail_lines.hpp"
#include "kiv/pairing/meet.hpp"
#include "kiv/pairing/pair_records.hpp"
#include "kiv/pairing/totp.hpp"
#include "kiv/runtime/task_set.hpp"
#include "kiv/runtime/time.hpp"
#include "kiv/store/attachment.hpp"
#include "kiv/store/subnet.hpp"

namespace kiv::pairing {

using runtime::Task;

namespace {

struct Supervisor {
  runtime::Executor ex;
  quic::Endpoint endpoint;
  quic::RelayChoice relay;
  bool no_mdns = true;
  quic::BindMode bind_mode;
  std::shared_ptr<const PairTimersCell> timers;
};

// What one rendezvous endpoint's answering tasks share: their lines.
struct Answering {
  FailLines lines;
};

// One connection's answer, in a task of its own so a prober that holds its connection delays no other.
Task<void> answer_one(quic::Connection conn, quic::EndpointAddr answer, std::chrono::milliseconds wait,
                      std::shared_ptr<Answering> answering, std::string shown, uint64_t step) {
  auto served = co_await meet_answer(std::move(conn), std::move(answer), wait);
  if (served) {
    answering->lines.write(fmt::format("PAIR_MEET_ANSWERED:{} step={}", shown, step));
  } else {
    answering->lines.write(fmt::format("PAIR_MEET_SERVE_ERR:{}: {}", shown, fail_text(served.error().to_string())));
  }
}

// Lives until the supervisor aborts it (or its bind fails); the rendezvous endpoint goes with it, and with it
// the connections its answering tasks still hold.
Task<bool> meet_serve(runtime::Executor ex, std::string name, uint64_t step, quic::RelayChoice relay,
                      quic::EndpointAddr answer, bool no_mdns, quic::BindMode bind_mode,
                      std::chrono::milliseconds close_wait) {
  const std::string shown = escape_control(name);
  auto endpoint = co_await meet_listen(ex, name, step, std::move(relay), no_mdns, bind_mode);
  if (!endpoint) {
    diag_line(fmt::format("PAIR_MEET_BIND_FAIL:{}: {}", shown, endpoint.error().to_string()));
    co_return false;
  }
  diag_line(fmt::format("PAIR_MEET_UP:{} step={} id={} addr={}", shown, step, endpoint->id().to_hex(),
                        quic::render_endpoint_addr(endpoint->addr())));
  struct CloseOnExit {
    quic::Endpoint& endpoint;
    ~CloseOnExit() { endpoint.close(); }
  } close_on_exit{*endpoint};
  auto answering = std::make_shared<Answering>();
  for (;;) {
    auto incoming = co_await quic::accept_incoming(*endpoint);
    if (co_await runtime::cancelled()) co_return true;
    if (!incoming) co_return true;
    auto conn = co_await incoming->accept();
    if (!conn) continue;
    // The endpoint keeps kMeetAnswering connections up, shared by party: what it hands out is answered.
    runtime::spawn(ex, answer_one(std::move(*conn), answer, close_wait, answering, shown, step), "meet answer");
  }
}

Task<void> meet_supervisor(Supervisor sv) {
  std::unique_ptr<runtime::TaskSet<bool>> previous;
  for (;;) {
    const auto clock = sv.timers->get().clock;
    const uint64_t step = totp_step(co_await pair_now(clock));
    auto attachment = store::AttachmentStore::load();
    auto subnets = store::SubnetStore::load();
    auto current = std::make_unique<runtime::TaskSet<bool>>(sv.ex, "meet serve");
    const auto close_wait = sv.timers->get().meet_close_wait;
    for (const auto& record : subnets.subnets) {
      if (attachment.is_detached(record.name)) continue;
      current->spawn(meet_serve(sv.ex, record.name, step, sv.relay, sv.endpoint.addr(), sv.no_mdns, sv.bind_mode,
                                close_wait));
    }
    if (!co_await runtime::sleep_for(std::chrono::seconds(seconds_to_next_step(co_await pair_now(clock))))) co_return;
    // The previous pass's listeners end here; this pass's stay through the next step.
    previous = std::move(current);
  }
}

// Detached, for the life of the process.
void spawn_meet_supervisor(Supervisor sv) {
  const runtime::Executor ex = sv.ex;
  runtime::spawn(ex, meet_supervisor(std::move(sv)), "meet supervisor");
}

}  // namespace

quic::BindMode rendezvous_bind_mode(quic::BindMode host_mode) {
  return host_mode.kind == quic::BindMode::Kind::Port ? quic::BindMode::default_mode() : host_mode;
}

uint64_t seconds_to_next_step(uint64_t now) {
  const uint64_t boundary = (totp_step(now) + 1) * kTotpStepSecs;
  return std::max<uint64_t>(boundary > now ? boundary - now : 0, 1);
}

void start_pairhost(runtime::Executor ex, quic::Endpoint endpoint, quic::RelayChoice relay, bool no_mdns,
                    quic::BindMode bind_mode, std::shared_ptr<const PairTimersCell> timers) {
  spawn_meet_supervisor(
      Supervisor{ex, std::move(endpoint), std::move(relay), no_mdns, rendezvous_bind_mode(bind_mode), std::move(timers)});
}

}  // namespace kiv::pairing
