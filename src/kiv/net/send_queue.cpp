#include "kiv/net/send_queue.hpp"

#include <algorithm>

#include <asio/system_error.hpp>

#include "kiv/runtime/task_set.hpp"

namespace kiv::net {

using runtime::Task;

namespace {

// How long a sender whose bound ran out waits for the cancel to meet its write: the write either took the piece
// whole already or takes nothing once cancelled, so this is the time of two hops between strands.
constexpr std::chrono::seconds kCancelSettle{5};

Task<IoResult<void>> write_to(SendQueue::Half& half, std::span<const uint8_t> bytes, bool finish) {
  if (auto* q = std::get_if<quic::Stream>(&half)) {
    if (!bytes.empty())
      if (auto r = co_await q->write_whole(bytes); !r) co_return std::unexpected(IoError::other(r.error().message));
    if (finish)
      if (auto r = co_await q->finish(); !r) co_return std::unexpected(IoError::other(r.error().message));
    co_return IoResult<void>{};
  }
  auto& pipe = std::get<runtime::PipeWriter>(half);
  if (!bytes.empty())
    if (auto r = co_await pipe.write_whole(bytes); !r) co_return std::unexpected(r.error());
  if (finish) pipe.shutdown();
  co_return IoResult<void>{};
}

}  // namespace

SendQueue::SendQueue(Half half, runtime::Runtime& rt, std::shared_ptr<PieceBuffers> buffers)
    : half_(std::move(half)), runtime_(&rt), buffers_(std::move(buffers)), strand_(rt.make_strand()) {}

std::optional<IoResult<void>> SendQueue::send_owned(std::vector<uint8_t>&& bytes, bool finish, SendWait wait,
                                                    std::chrono::milliseconds bound) {
  if (bytes.empty() && !finish) return IoResult<void>{};
  runtime::detail::refuse_worker_thread(*runtime_);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  Piece piece{0, std::move(bytes), finish, nullptr};
  std::unique_lock lock(mu_);
  // Past a finish every send fails; waiting for it gives the transport's own reason to this very send.
  if (wait == SendWait::Written || finish_queued_) piece.outcome = std::make_shared<Outcome>();
  auto outcome = piece.outcome;

  // Room is granted while the window is not full, so a piece always goes in whole.
  if (!cv_.wait_until(lock, deadline, [&] { return failed_ || queued_bytes_ < kSendWindow; })) return std::nullopt;
  if (failed_) return std::unexpected(*failed_);
  const uint64_t ticket = piece.ticket = next_ticket_++;
  finish_queued_ = finish_queued_ || finish;
  queued_bytes_ += piece.bytes.size();
  pieces_.push_back(std::move(piece));
  start_drain_locked();
  if (!outcome) return IoResult<void>{};

  if (cv_.wait_until(lock, deadline, [&] { return outcome->done; })) return std::move(outcome->result);
  auto queued = std::find_if(pieces_.begin(), pieces_.end(), [&](const Piece& p) { return p.ticket == ticket; });
  if (queued != pieces_.end()) {
    queued_bytes_ -= queued->bytes.size();
    pieces_.erase(queued);
    cv_.notify_all();
  } else if (in_flight_ == ticket) {
    abandon_locked(ticket);
    // Taken whole before the cancel met it, the piece was sent: the sender is told so, not that it failed.
    if (cv_.wait_for(lock, kCancelSettle, [&] { return outcome->done; }) && !outcome->unsent)
      return std::move(outcome->result);
  }
  return std::nullopt;
}

void SendQueue::start_drain_locked() {
  if (draining_) return;
  draining_ = true;
  signal_ = std::make_shared<asio::cancellation_signal>();
  // Posted, so that a drain started from the strand (under this lock) does not start running right here.
  // The handler keeps the signal alive until the drain has let go of its slot.
  asio::post(strand_, [self = shared_from_this(), sig = signal_] {
    asio::co_spawn(self->strand_, drain(self), asio::bind_cancellation_slot(sig->slot(), [sig](std::exception_ptr e) {
                     if (e) runtime::detail::report_task_exception("stream send queue", e);
                   }));
  });
}

void SendQueue::abandon_locked(uint64_t ticket) {
  abandoned_ = ticket;
  asio::post(strand_, [self = shared_from_this(), ticket] {
    std::shared_ptr<asio::cancellation_signal> sig;
    {
      std::lock_guard lock(self->mu_);
      if (self->in_flight_ == ticket) sig = self->signal_;
    }
    // On the strand the drain cannot move on to another piece before this runs.
    if (sig) sig->emit(asio::cancellation_type::terminal);
  });
}

void SendQueue::fail_locked(IoError error) {
  failed_ = std::move(error);
  for (auto& later : pieces_) {
    if (later.outcome) {
      later.outcome->done = true;
      later.outcome->result = std::unexpected(*failed_);
    }
  }
  pieces_.clear();
  queued_bytes_ = 0;
}

void SendQueue::settle_locked(Piece& piece, IoResult<void> result, bool abandoned, bool unsent) {
  // A write cancelled at its sender's bound took nothing: the stream is as it was.
  if (!(abandoned && unsent) && !result) fail_locked(result.error());
  if (piece.outcome) {
    piece.outcome->done = true;
    piece.outcome->unsent = abandoned && unsent;
    piece.outcome->result = std::move(result);
  }
}

Task<void> SendQueue::drain(std::shared_ptr<SendQueue> self) {
  // A cancelled write must come back here to be settled, not throw out of the next co_await.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    Piece piece;
    {
      std::lock_guard lock(self->mu_);
      if (self->pieces_.empty()) {
        self->draining_ = false;
        co_return;
      }
      piece = std::move(self->pieces_.front());
      self->pieces_.pop_front();
      self->in_flight_ = piece.ticket;
    }
    IoResult<void> result;
    try {
      result = co_await write_to(self->half_, piece.bytes, piece.finish);
    } catch (const asio::system_error& e) {
      result = std::unexpected(IoError::other(e.what()));
    }
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = state.cancelled() != asio::cancellation_type::none;
    std::lock_guard lock(self->mu_);
    const size_t before = self->queued_bytes_;
    self->queued_bytes_ -= std::min(self->queued_bytes_, piece.bytes.size());
    self->in_flight_ = 0;
    // A whole write that failed once cancelled failed for the cancel: it took nothing.
    const bool unsent = cancelled && !result;
    self->settle_locked(piece, std::move(result), self->abandoned_ == piece.ticket, unsent);
    if (self->buffers_) self->buffers_->give(std::move(piece.bytes));
    // Senders waiting for room are woken once the window is half empty, not at every piece: a full window
    // otherwise costs a wake-up and a switch of threads per piece. Whoever waits for this outcome, a failure
    // and an emptied queue wake them at once.
    const bool room = before >= kSendWindow / 2 && self->queued_bytes_ < kSendWindow / 2;
    if (room || piece.outcome || self->failed_ || self->pieces_.empty()) self->cv_.notify_all();
    if (cancelled) {
      // A cancelled task cannot wait again: hand what is left to a fresh drain.
      self->draining_ = false;
      if (!self->pieces_.empty()) self->start_drain_locked();
      co_return;
    }
  }
}

}  // namespace kiv::net
