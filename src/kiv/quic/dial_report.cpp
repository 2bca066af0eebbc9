/*
 * Keeps the lowest-ranked failure of a dial's attempts and the list of silent addresses as
 * failed() calls come in, from which error() words one result, so at least one failed() must come
 * before error().
 */
#include "kiv/quic/dial_report.hpp"

#include <utility>

#include <fmt/format.h>

namespace kiv::quic::detail {

std::string DialReport::listed(const std::vector<SocketAddr>& addrs) {
  std::string out;
  for (size_t i = 0; i < addrs.size() && i < kNamed; ++i) {
    if (i > 0) out += ", ";
    out += socket_addr_text(addrs[i]);
  }
  if (addrs.size() > kNamed) out += fmt::format(" and {} more", addrs.size() - kNamed);
  return out;
}

void DialReport::failed(const SocketAddr& at, QuicError e, ConnImpl::DialFailure rank, bool silent) {
  // Only a handshake that nothing answered is silence; an endpoint's close or a cancel is our own doing.
  silent = silent && e.kind == ErrorKind::Connect;
  if (silent) silent_.push_back(at);
  // Of equal rank, an answer tells more than a silence.
  if (!telling_ || std::pair{rank, silent} < std::pair{telling_->rank, telling_->silent}) {
    // The comparison is strict, so of two failures equal in both rank and silence the earlier one
    // stays.
    telling_ = Telling{at, std::move(e), rank, silent};
  }
}

QuicError DialReport::error() const {
  QuicError e = telling_->e;
  if (e.kind == ErrorKind::Cancelled) return e;
  const bool handshake = e.kind == ErrorKind::Connect;
  // Whatever is not Cancelled goes out as Connect, yet the original kind, saved above, still
  // decides whether address details are added.
  e.kind = ErrorKind::Connect;
  if (!handshake || decided()) return e;
  if (telling_->silent) {
    e.message = fmt::format("{}: no answer from {}", e.message, listed(silent_));
  } else {
    const bool unproven = telling_->rank == ConnImpl::DialFailure::UnprovenAnswer;
    e.message = fmt::format("{} ({}{})", e.message, socket_addr_text(telling_->at),
                            unproven ? ", before the key was proven" : "");
    if (!silent_.empty()) e.message += fmt::format("; no answer from {}", listed(silent_));
  }
  if (!untried_.empty()) e.message += fmt::format("; not tried: {}", listed(untried_));
  return e;
}

}  // namespace kiv::quic::detail
