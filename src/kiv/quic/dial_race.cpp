#include "kiv/quic/dial_race.hpp"

#include <algorithm>

#include "kiv/quic/lan_discovery.hpp"

namespace kiv::quic::detail {

// The local network's answers come in while the dial still takes new addresses.
static_assert(kLanWindow <= kDialAnswerBound);

DialRace::DialRace(std::vector<SocketAddr> targets, bool asking, Clock::time_point start)
    : targets_(std::move(targets)), asking_(asking), start_(start), next_at_(start) {}

bool DialRace::listening(Clock::time_point now) const { return asking_ && !closed_ && now < start_ + kLanWindow; }

void DialRace::lost(const SocketAddr& at, QuicError e, ConnImpl::DialFailure rank, bool silent) {
  if (pending_ > 0) --pending_;
  report_.failed(at, std::move(e), rank, silent);
}

void DialRace::take_hints(const std::vector<SocketAddr>& answered, const std::vector<SocketAddr>& heard) {
  if (closed_) return;
  const auto untried_at = [&](const SocketAddr& a) {
    auto it = std::find(targets_.begin() + static_cast<std::ptrdiff_t>(next_), targets_.end(), a);
    return it == targets_.end() ? std::optional<size_t>{} : static_cast<size_t>(it - targets_.begin());
  };
  const auto tried = [&](const SocketAddr& a) {
    return std::find(targets_.begin(), targets_.begin() + static_cast<std::ptrdiff_t>(next_), a) !=
           targets_.begin() + static_cast<std::ptrdiff_t>(next_);
  };
  // The holder's own word of now goes ahead of whatever else was heard, whose addresses may be of its past;
  // at the bound it takes the place of the last untried address heard otherwise.
  size_t ahead = next_;
  for (const auto& a : answered) {
    if (tried(a)) continue;
    if (auto at = untried_at(a)) {
      targets_.erase(targets_.begin() + static_cast<std::ptrdiff_t>(*at));
    } else if (hinted_.size() < kMaxHintedTargets) {
      hinted_.push_back(a);
    } else {
      auto last = std::find_if(targets_.rbegin(), targets_.rend() - static_cast<std::ptrdiff_t>(ahead), [&](const SocketAddr& t) {
        return std::ranges::find(hinted_, t) != hinted_.end();
      });
      if (last == targets_.rend() - static_cast<std::ptrdiff_t>(ahead)) continue;
      std::erase(hinted_, *last);
      targets_.erase(std::next(last).base());
      hinted_.push_back(a);
    }
    targets_.insert(targets_.begin() + static_cast<std::ptrdiff_t>(ahead++), a);
  }
  for (const auto& a : heard) {
    if (hinted_.size() == kMaxHintedTargets) break;
    if (std::ranges::find(targets_, a) != targets_.end()) continue;
    targets_.push_back(a);
    hinted_.push_back(a);
  }
}

DialRace::Step DialRace::step(Clock::time_point now) {
  using Kind = Step::Kind;
  if (report_.decided()) return {Kind::End};
  if (closed_) next_ = targets_.size();
  const bool listen = listening(now);
  if (listen && queries_ < std::size(kLanQueryAt) && now >= start_ + kLanQueryAt[queries_]) {
    while (queries_ < std::size(kLanQueryAt) && now >= start_ + kLanQueryAt[queries_]) ++queries_;
    return {Kind::Query};
  }
  if (answering(now) && next_ < targets_.size() && (pending_ == 0 || now >= next_at_)) {
    ++pending_;
    next_at_ = now + kDialStagger;
    return {Kind::Start, targets_[next_++]};
  }
  if (pending_ == 0 && !listen) return {Kind::End};
  if (!answering(now) && !bound_over_) {
    // Attempts at addresses that never answered end here: an address of a peer that has gone, or one that
    // never was the peer's, would otherwise hold the dial until the handshake's own timeout.
    bound_over_ = true;
    return {Kind::GiveUpSilent};
  }
  std::optional<Clock::time_point> wake;
  const auto sooner = [&](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
  if (answering(now) && next_ < targets_.size()) sooner(next_at_);
  if (listen) sooner(queries_ < std::size(kLanQueryAt) ? start_ + kLanQueryAt[queries_] : start_ + kLanWindow);
  if (!bound_over_) sooner(start_ + kDialAnswerBound);
  return {Kind::Wait, {}, wake};
}

std::optional<QuicError> DialRace::error() {
  for (size_t i = next_; i < targets_.size(); ++i) report_.untried(targets_[i]);
  next_ = targets_.size();
  if (report_.empty()) return std::nullopt;
  return report_.error();
}

}  // namespace kiv::quic::detail
