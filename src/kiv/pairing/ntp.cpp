/*
 * Supplies the time used for one-time codes, correcting the local clock by an offset measured
 * against a time server. measure_ntp_offset asks the servers in turn through sntp_query, and
 * SntpClock caches the result behind a mutex. Blocking callers use offset and coroutines use
 * offset_async; both share one measurement, claimed under the lock by begin_measurement and
 * carried out without it by run_measurement. The system clock itself is never set.
 */
#include "kiv/pairing/ntp.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/byte_codec.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/base/env.hpp"
#include "kiv/base/invariant.hpp"
#include "kiv/base/thread_spawner.hpp"
#include "kiv/platform/owned_fd.hpp"

namespace kiv::pairing {
namespace {

// Saturates at both ends instead of wrapping: a local time of 3 with an offset of -5 gives 0.
uint64_t apply_offset(uint64_t local, int64_t off) {
  if (off >= 0) {
    uint64_t up = static_cast<uint64_t>(off);
    return local > std::numeric_limits<uint64_t>::max() - up ? std::numeric_limits<uint64_t>::max() : local + up;
  }
  // Negates without overflow, even for the smallest int64_t, which has no positive counterpart.
  // For -5 this is -(-4) + 1 = 5.
  uint64_t down = static_cast<uint64_t>(-(off + 1)) + 1;
  return local < down ? 0 : local - down;
}

const std::array<const char*, 2> kBuiltInServers = {"pool.ntp.org:123", "time.cloudflare.com:123"};

// Splits at the last colon, so a bracketed IPv6 address keeps its own: "[::1]:123" gives "::1" and
// "123". An address without a port, such as "host" or "host:", is refused.
bool split_host_port(const std::string& addr, std::string& host, std::string& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !host.empty();
}

// 1500 ms becomes 1 s and 500000 µs. A limit of 0 gives a zero timeval, which the socket options
// take as no timeout at all.
timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

}  // namespace

uint64_t local_unix_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

std::optional<uint64_t> sntp_parse(std::span<const uint8_t> reply) {
  // The seconds field that is read covers bytes 40 to 43, so 44 bytes are the least that will do.
  if (reply.size() < 44) return std::nullopt;
  const uint64_t secs = u32_of(reply.subspan<40, 4>());
  // Keeps the unsigned subtraction below from wrapping, and rejects a reply whose time field is
  // zero.
  if (secs < kNtpEraOffset) return std::nullopt;
  return secs - kNtpEraOffset;
}

// One request and one reply, with no resend; each failure comes back as none, so the caller can
// simply move on. The limit applies to the send and the receive, not to the name lookup.
std::optional<uint64_t> sntp_query(const std::string& server, std::chrono::milliseconds limit) {
  std::string host, port;
  if (!split_host_port(server, host, port)) return std::nullopt;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) return std::nullopt;
  sockaddr_storage target{};
  socklen_t target_len = static_cast<socklen_t>(res->ai_addrlen);
  bool v4 = res->ai_family == AF_INET;
  // Copied out because the address belongs to the list that is freed next.
  std::memcpy(&target, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  if (!v4) return std::nullopt;  // the probe socket is IPv4

  platform::OwnedFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  timeval tv = to_timeval(limit);
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Connecting the socket makes the kernel drop datagrams from any other address.
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&target), target_len) != 0) return std::nullopt;
  std::array<uint8_t, 48> request{};
  request[0] = 0x23;
  if (::send(sock.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return std::nullopt;
  std::array<uint8_t, 48> reply{};
  ssize_t n = ::recv(sock.get(), reply.data(), reply.size(), 0);
  if (n < 0) return std::nullopt;
  // The span covers just the bytes received, so the length check in sntp_parse judges the datagram
  // and not the 48-byte buffer.
  return sntp_parse(std::span<const uint8_t>(reply.data(), static_cast<size_t>(n)));
}

std::optional<int64_t> measure_ntp_offset(std::chrono::milliseconds limit) {
  std::vector<std::string> servers;
  // A configured server replaces the built-in ones and must carry a port, or split_host_port
  // refuses it. The value "off" skips measuring.
  auto configured = env_get("KIV_NTP_SERVER");
  if (configured) {
    if (*configured == "off") return std::nullopt;
    servers.push_back(*configured);
  } else {
    servers.assign(kBuiltInServers.begin(), kBuiltInServers.end());
  }
  for (const auto& server : servers) {
    auto t = sntp_query(server, limit);
    if (!t) continue;
    // Read after the reply, so the time spent waiting is not mistaken for skew. Server time 1000
    // against local 990 gives +10.
    uint64_t local = local_unix_secs();
    return static_cast<int64_t>(*t) - static_cast<int64_t>(local);
  }
  return std::nullopt;
}

// Instances must live in a shared_ptr, because the async methods call shared_from_this.
std::shared_ptr<SntpClock> SntpClock::make(std::chrono::milliseconds sntp_limit) {
  return std::shared_ptr<SntpClock>(new SntpClock(sntp_limit));
}

SntpClock& SntpClock::process() {
  // The pointer is never deleted, so a detached probe thread can still use the clock while the
  // process exits.
  static auto* clock = new std::shared_ptr<SntpClock>(make());
  return **clock;
}

// Call with mu_ held. A measurement under way counts as not fresh, even though measured_at_ is
// already set.
bool SntpClock::fresh() const {
  return !measuring_ && measured_at_ && std::chrono::steady_clock::now() - *measured_at_ < kNtpCacheLifetime;
}

// Under the lock: this caller measures.
void SntpClock::begin_measurement() {
  // Set before the lock is released, so that callers arriving meanwhile wait instead of measuring
  // too.
  measuring_ = true;
  measured_at_ = std::chrono::steady_clock::now();
}

// Measures without the lock, stores the value and wakes everyone who waited for it.
int64_t SntpClock::run_measurement() {
  // A failed measurement is stored as 0 and cached like any other, so the servers are not asked
  // again until the cache lifetime is over.
  int64_t offset = measure_ntp_offset(sntp_limit_).value_or(0);
  std::vector<runtime::RevocableNotify::Handle> waiters;
  {
    std::lock_guard lock(mu_);
    offset_ = offset;
    measuring_ = false;
    // Taken over under the lock and fired after it is released, so a woken task does not run into
    // a held mutex.
    waiters.swap(waiters_);
  }
  done_.notify_all();
  for (const auto& w : waiters) w.fire();
  if (offset != 0)
    diag_line(fmt::format("NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock skewed; OS clock untouched)",
                          offset));
  return offset;
}

int64_t SntpClock::offset() {
  std::unique_lock lock(mu_);
  // Waits for a measurement someone else has begun; its value is normally fresh afterwards and is
  // returned without a second query.
  done_.wait(lock, [&] { return !measuring_; });
  if (fresh()) return offset_;
  begin_measurement();
  lock.unlock();
  return run_measurement();
}

runtime::Task<int64_t> SntpClock::offset_async() {
  // The probe thread, and this task while it waits, keep the clock alive.
  auto self = shared_from_this();
  runtime::RevocableNotify wake(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    if (fresh()) co_return offset_;
    // Registered under the same lock that run_measurement needs to take the list, so the wake-up
    // cannot be missed.
    waiters_.push_back(wake.handle());
    if (!measuring_) {
      begin_measurement();
      // The lookup and the receive block, so they run on a thread of their own and leave the
      // executor free.
      spawn_detached([self] { run_guarded("clock-offset probe", [&] { self->run_measurement(); }); });
    }
  }
  (void)co_await wake.wait();
  std::lock_guard lock(mu_);
  // Has an effect when the wait ended without the handle being fired; otherwise run_measurement
  // has already emptied the list.
  std::erase(waiters_, wake.handle());
  co_return offset_;
}

uint64_t SntpClock::now() { return apply_offset(local_unix_secs(), offset()); }

runtime::Task<uint64_t> SntpClock::now_async() {
  auto self = shared_from_this();
  // Awaited first, so the local time is read after any wait for the measurement.
  int64_t off = co_await offset_async();
  co_return apply_offset(local_unix_secs(), off);
}

uint64_t corrected_now(CeremonyClock clock) {
  if (clock == CeremonyClock::System) return local_unix_secs();
  return SntpClock::process().now();
}

// The choice for coroutines: corrected_now can block its thread for a whole measurement, while
// this one suspends. With the System clock neither contacts a server.
runtime::Task<uint64_t> corrected_now_async(CeremonyClock clock) {
  if (clock == CeremonyClock::System) co_return local_unix_secs();
  co_return co_await SntpClock::process().now_async();
}

}  // namespace kiv::pairing
