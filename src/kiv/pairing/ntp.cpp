#include "kiv/pairing/ntp.hpp"
#include "kiv/pairing/ntp_cache.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <atomic>
#include <limits>
#include <condition_variable>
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
#include "kiv/runtime/sync.hpp"

namespace kiv::pairing {
namespace detail {

OffsetCache& offset_cache() {
  static OffsetCache* c = new OffsetCache;  // never destroyed: a probe thread may still be measuring at exit
  return *c;
}

std::atomic<int64_t>& sntp_limit_ms() {
  static std::atomic<int64_t> limit{kSntpTimeLimit.count()};
  return limit;
}

}  // namespace detail
namespace {

using detail::OffsetCache;

bool fresh(const OffsetCache& c) {
  return !c.measuring && c.measured_at && std::chrono::steady_clock::now() - *c.measured_at < kNtpCacheLifetime;
}

// Under the lock: this caller measures.
void begin_measurement(OffsetCache& c) {
  c.measuring = true;
  c.measured_at = std::chrono::steady_clock::now();
}

// Measures without the lock, stores the value and wakes everyone who waited for it.
int64_t run_measurement(OffsetCache& c) {
  int64_t offset = measure_ntp_offset().value_or(0);
  std::vector<runtime::RevocableNotify::Handle> waiters;
  {
    std::lock_guard lock(c.mu);
    c.offset = offset;
    c.measuring = false;
    waiters.swap(c.waiters);
  }
  c.done.notify_all();
  for (const auto& w : waiters) w.fire();
  if (offset != 0)
    diag_line(fmt::format("NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock skewed; OS clock untouched)",
                          offset));
  return offset;
}

uint64_t apply_offset(uint64_t local, int64_t off) {
  if (off >= 0) {
    uint64_t up = static_cast<uint64_t>(off);
    return local > std::numeric_limits<uint64_t>::max() - up ? std::numeric_limits<uint64_t>::max() : local + up;
  }
  uint64_t down = static_cast<uint64_t>(-(off + 1)) + 1;
  return local < down ? 0 : local - down;
}

const std::array<const char*, 2> kBuiltInServers = {"pool.ntp.org:123", "time.cloudflare.com:123"};

bool split_host_port(const std::string& addr, std::string& host, std::string& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !host.empty();
}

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
  if (reply.size() < 44) return std::nullopt;
  const uint64_t secs = u32_of(reply.subspan<40, 4>());
  if (secs < kNtpEraOffset) return std::nullopt;
  return secs - kNtpEraOffset;
}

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
  return sntp_parse(std::span<const uint8_t>(reply.data(), static_cast<size_t>(n)));
}

std::optional<int64_t> measure_ntp_offset() {
  std::vector<std::string> servers;
  auto configured = env_get("KIV_NTP_SERVER");
  if (configured) {
    if (*configured == "off") return std::nullopt;
    servers.push_back(*configured);
  } else {
    servers.assign(kBuiltInServers.begin(), kBuiltInServers.end());
  }
  for (const auto& server : servers) {
    auto t = sntp_query(server, std::chrono::milliseconds(detail::sntp_limit_ms().load()));
    if (!t) continue;
    uint64_t local = local_unix_secs();
    return static_cast<int64_t>(*t) - static_cast<int64_t>(local);
  }
  return std::nullopt;
}

int64_t ntp_offset() {
  OffsetCache& c = detail::offset_cache();
  std::unique_lock lock(c.mu);
  c.done.wait(lock, [&] { return !c.measuring; });
  if (fresh(c)) return c.offset;
  begin_measurement(c);
  lock.unlock();
  return run_measurement(c);
}

runtime::Task<int64_t> ntp_offset_async() {
  OffsetCache& c = detail::offset_cache();
  runtime::RevocableNotify wake(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(c.mu);
    if (fresh(c)) co_return c.offset;
    c.waiters.push_back(wake.handle());
    if (!c.measuring) {
      begin_measurement(c);
      spawn_detached([&c] { run_guarded("clock-offset probe", [&] { run_measurement(c); }); });
    }
  }
  (void)co_await wake.wait();
  std::lock_guard lock(c.mu);
  std::erase(c.waiters, wake.handle());
  co_return c.offset;
}

uint64_t corrected_now(CeremonyClock clock) {
  if (clock == CeremonyClock::System) return local_unix_secs();
  return apply_offset(local_unix_secs(), ntp_offset());
}

runtime::Task<uint64_t> corrected_now_async(CeremonyClock clock) {
  if (clock == CeremonyClock::System) co_return local_unix_secs();
  int64_t off = co_await ntp_offset_async();
  co_return apply_offset(local_unix_secs(), off);
}

}  // namespace kiv::pairing
