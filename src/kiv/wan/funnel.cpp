#include "kiv/wan/funnel.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/proto/endpoint_kind.hpp"
#include "kiv/proto/event_line.hpp"
#include "kiv/store/access.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/wan/delivery.hpp"

namespace kiv::wan {

std::string_view to_string(WanOutcome outcome) {
  switch (outcome) {
    case WanOutcome::DeliveredTcp: return "DeliveredTcp";
    case WanOutcome::Spooled: return "Spooled";
    case WanOutcome::Duplicate: return "Duplicate";
    case WanOutcome::Refused: return "Refused";
    case WanOutcome::NoPerch: return "NoPerch";
    case WanOutcome::SpoolBusy: return "SpoolBusy";
  }
  return "NoPerch";
}

bool recently_contacted(std::string_view target, std::string_view origin, uint64_t now) {
  return store::RecentOutbound::load().has_recent(target, origin, now, REPLY_WINDOW_MS);
}

std::optional<std::string> local_node_id_hex() {
  std::error_code ec;
  if (!std::filesystem::exists(store::node_key_path(), ec)) return std::nullopt;
  auto key = store::load_node_key();
  if (!key) return std::nullopt;
  return key->identity().to_hex();
}

bool access_refused(std::string_view target, std::string_view origin, bool replied) {
  if (auto local = local_node_id_hex(); local && *local == origin) return false;
  auto [access, status] = store::AccessStore::load_status();
  if (status == store::StoreFileStatus::Unreadable) {
    // A damaged access list must not open every endpoint to every node.
    if (replied) return false;
    diag_line(fmt::format("ACCESS_STORE_UNREADABLE: {} cannot be read; refusing WAN message for '{}' from {}",
                          escape_control(store::access_path().string()), escape_control(target),
                          escape_control(origin)));
    return true;
  }
  auto entry = access.find(target);
  if (!entry || replied) return false;
  return std::ranges::find(entry->nodes, origin) == entry->nodes.end();
}

bool perch_has_info(std::string_view target) {
  auto path = store::perch_info_path(target);
  if (!path) return false;
  std::error_code ec;
  return std::filesystem::exists(*path, ec) && !ec;
}

bool proven_gateway_origin(std::span<const Instance> instances, std::string_view origin) {
  for (const auto& i : instances) {
    if (i.node == origin && i.endpoint_type && proto::EndpointKind::parse(*i.endpoint_type).is_gateway()) return true;
  }
  return false;
}

namespace {

// A "user-msg" envelope rendered anew as a "msg" envelope with the same sender attribute and text; none for
// any other text.
std::optional<std::string> restamp_line(std::string_view line) {
  auto parsed = proto::parse_event_line(line);
  if (!parsed || parsed->event_type != "user-msg") return std::nullopt;
  return proto::render_msg_event(parsed->from().value_or(""), parsed->body);
}

// The body without the white space an envelope parse would trim anyway.
std::string_view trimmed(std::string_view text) {
  if (is_valid_utf8(text)) return trim_unicode(text);
  constexpr std::string_view ascii = " \t\n\v\f\r";
  size_t start = text.find_first_not_of(ascii);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(ascii) - start + 1);
}

constexpr std::string_view kLineBreaks = "\r\n";

}  // namespace

std::string restamp_body(std::string_view body, bool proven) {
  if (proven) return std::string(body);
  if (trimmed(body).find_first_of(kLineBreaks) == std::string_view::npos)
    return restamp_line(body).value_or(std::string(body));
  // Several lines: an agent that reads line by line must not find a "user-msg" envelope on any of them. Each
  // line (ended by CR, LF or CRLF) that is an envelope is re-stamped; line ends and other text stay byte for
  // byte. An envelope spanning lines is then re-stamped whole, as a one-line body is.
  std::string out;
  out.reserve(body.size());
  size_t pos = 0;
  while (true) {
    const size_t end = body.find_first_of(kLineBreaks, pos);
    const std::string_view line = body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (auto stamped = restamp_line(line)) out += *stamped;
    else out += line;
    if (end == std::string_view::npos) break;
    const size_t width = body.substr(end).starts_with("\r\n") ? 2 : 1;
    out += body.substr(end, width);
    pos = end + width;
  }
  if (auto whole = restamp_line(out)) return *whole;
  return out;
}

namespace {

// Runs one spool step until it succeeds, fails for another reason than a lock held too long, or has had all
// its attempts. Each attempt opens its own connection, so a failed transaction is rolled back before the next.
template <class Step>
auto retry_busy(const SpoolRetry& retry, Step&& step) -> decltype(step(std::chrono::milliseconds{})) {
  const auto busy = retry.busy_timeout.value_or(store::busy_timeout());
  const uint32_t attempts = std::max<uint32_t>(retry.attempts, 1);
  for (uint32_t n = 1;; ++n) {
    auto result = step(busy);
    if (result || !result.error().is_busy() || n >= attempts) return result;
    if (retry.between_attempts) retry.between_attempts(n);
  }
}

WanOutcome spool_failure(const store::DbError& error, const WanMessage& msg, std::string_view origin,
                         const SpoolRetry& retry) {
  if (!error.is_busy()) {
    store::spool_report_unusable(msg.target, error);
    return WanOutcome::NoPerch;
  }
  diag_line(fmt::format("SPOOL_BUSY: the spool of '{}' stayed locked through {} attempts; WAN message {} from {} "
                        "was not stored: {}",
                        escape_control(msg.target), std::max<uint32_t>(retry.attempts, 1), escape_control(msg.op_id),
                        escape_control(origin), escape_control(error.to_string())));
  return WanOutcome::SpoolBusy;
}

}  // namespace

WanOutcome deliver_wan(const WanMessage& msg, std::string_view origin, const std::filesystem::path& dir,
                       const RegistryHost& host, const DeliverOptions& options) {
  const SpoolRetry& retry = options.spool_retry;
  const bool replied = recently_contacted(msg.target, origin, options.now.value_or(now_ms()));
  if (access_refused(msg.target, origin, replied)) return WanOutcome::Refused;
  if (!perch_has_info(msg.target)) return WanOutcome::NoPerch;

  auto perch = store::perch_dir(msg.target);
  if (!perch) return WanOutcome::NoPerch;
  auto seen = retry_busy(retry, [&](auto busy) { return store::spool_seen(*perch, msg.op_id, busy); });
  if (!seen) return spool_failure(seen.error(), msg, origin, retry);
  if (*seen) return WanOutcome::Duplicate;

  const auto instances = host.instances_of(msg.from);
  const std::string stamped = restamp_body(msg.body, proven_gateway_origin(instances, origin));

  if (deliver_tcp(msg.target, msg.from, stamped, dir)) {
    auto marked = retry_busy(retry, [&](auto busy) { return store::spool_mark_seen(*perch, msg.op_id, busy); });
    if (!marked) {
      // The message is with the agent; without its mark a resend of it is delivered again.
      const std::string file = (*perch / "spool.db").string();
      diag_line_limited(file, fmt::format("SPOOL_SEEN_UNMARKED: {}: WAN message {} from {} was delivered to '{}' "
                                          "over TCP but could not be marked seen, so a resend is delivered again: {}",
                                          escape_control(file), escape_control(msg.op_id), escape_control(origin),
                                          escape_control(msg.target), escape_control(marked.error().to_string())));
    }
    return WanOutcome::DeliveredTcp;
  }
  auto stored =
      retry_busy(retry, [&](auto busy) { return store::spool_enqueue(*perch, msg.from, stamped, msg.op_id, busy); });
  if (!stored) return spool_failure(stored.error(), msg, origin, retry);
  return *stored ? WanOutcome::Spooled : WanOutcome::Duplicate;
}

}  // namespace kiv::wan
