// The bound on server handshakes in progress: an abandoned first packet costs a TLS session and a connection
// until the handshake times out, so past the bounds a first packet is answered with a Retry instead (no state
// kept), and only a client that proved its address with the Retry token gets more room. The places are shared
// between sources: a proved newcomer meeting a full table takes the oldest place of the source holding the
// most, so hosts that echo their tokens cannot keep the others out, however many of them there are.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

namespace kiv::quic::detail {

// The key a source is counted under: an IPv4 address, or the /64 of an IPv6 one (one host is given a whole
// /64), without the port (a flood may come from many ports).
std::string half_open_source(const sockaddr* from);

// `Place`: what holds a place (the endpoint's connection); only compared and handed back here.
template <class Place>
class HalfOpenTable {
 public:
  static constexpr size_t kPerEndpoint = 256;
  static constexpr size_t kPerAddress = 16;
  // Room for clients whose address a Retry token proved, beyond the unproved bound.
  static constexpr size_t kValidatedPerEndpoint = 2 * kPerEndpoint;
  // All of one address's handshakes once it has proved itself (unproved ones included).
  static constexpr size_t kValidatedPerAddress = 4 * kPerAddress;

  struct Verdict {
    bool admit = false;
    // The place the newcomer takes: the caller ends its handshake (which removes it) before add().
    std::optional<Place> evict;
  };

  // Whether a new handshake from `source` fits; `validated`: its address was proved by a Retry token. A full
  // table evicts only for a proved newcomer whose source holds fewer places than the largest source.
  Verdict admit(const std::string& source, bool validated) const {
    auto it = by_source_.find(source);
    const size_t held = it == by_source_.end() ? 0 : it->second.size();
    if (held >= (validated ? kValidatedPerAddress : kPerAddress)) return {};
    if (count() < (validated ? kValidatedPerEndpoint : kPerEndpoint)) return {true, std::nullopt};
    if (!validated) return {};
    // The source holding the most; of equals, the one holding the oldest place.
    const std::deque<Entry>* largest = nullptr;
    for (const auto& [key, places] : by_source_) {
      if (!largest || places.size() > largest->size() ||
          (places.size() == largest->size() && places.front().seq < largest->front().seq)) {
        largest = &places;
      }
    }
    if (!largest || largest->size() <= held) return {};
    return {true, largest->front().place};
  }

  void add(const std::string& source, Place place) {
    by_source_[source].push_back({next_seq_++, place});
    size_t now = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (now > peak_.load(std::memory_order_relaxed)) peak_.store(now, std::memory_order_relaxed);
  }

  void remove(const std::string& source, Place place) {
    auto it = by_source_.find(source);
    if (it == by_source_.end()) return;
    auto& places = it->second;
    for (auto p = places.begin(); p != places.end(); ++p) {
      if (p->place != place) continue;
      places.erase(p);
      if (places.empty()) by_source_.erase(it);
      count_.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
  }

  size_t count() const { return count_.load(std::memory_order_relaxed); }
  size_t peak() const { return peak_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    uint64_t seq;  // order of arrival: the oldest place of a source is its front
    Place place;
  };
  std::unordered_map<std::string, std::deque<Entry>> by_source_;
  uint64_t next_seq_ = 0;
  std::atomic<size_t> count_{0};  // read by tests off the strand
  std::atomic<size_t> peak_{0};
};

class ConnImpl;
using HalfOpen = HalfOpenTable<ConnImpl*>;

}  // namespace kiv::quic::detail
