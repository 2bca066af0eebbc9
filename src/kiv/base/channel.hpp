// A bounded first-in-first-out channel between threads, split into one Sender and one Receiver. An offer never
// waits and tells a full queue from one whose receiver is gone; a sender that would rather wait for room can,
// until a deadline. The receiver can wait with or without a deadline, drains what is queued after the sender is
// dropped and then sees the end. Either side going away ends the channel for the other. One mutex per channel,
// a leaf lock.
// A channel is bounded in items and, optionally, in weight: the sum of channel_weight over the queued items
// (a byte string weighs its length), so a few huge items cannot fill memory within the item bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace kiv {

enum class Offer { Accepted, Full, Closed };

// A wait for the next item that ended without one.
enum class RecvEnd { Timeout, Disconnected };

inline constexpr size_t kNoWeightLimit = std::numeric_limits<size_t>::max();

// What an item counts against a channel's weight limit; other item types overload it next to their type.
inline size_t channel_weight(const std::vector<uint8_t>& bytes) { return bytes.size(); }
template <class T>
size_t channel_weight(const T&) {
  return 0;
}

template <class T>
class Channel {
  struct State {
    std::mutex mu;
    std::condition_variable cv;    // an item came, or the sender went
    std::condition_variable room;  // items went, or the receiver did
    std::deque<T> items;
    size_t capacity = 0;
    size_t weight_limit = kNoWeightLimit;
    size_t weight = 0;
    bool sender_alive = true;
    bool receiver_alive = true;

    // Under the lock.
    bool fits(size_t w) const { return items.size() < capacity && w <= weight_limit - weight; }
    void push(T item, size_t w) {
      weight += w;
      items.push_back(std::move(item));
      cv.notify_one();
    }
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        s_ = std::move(other.s_);
      }
      return *this;
    }
    ~Sender() { close(); }

    Offer try_send(T item) {
      if (!s_) return Offer::Closed;
      std::lock_guard lock(s_->mu);
      if (!s_->receiver_alive) return Offer::Closed;
      const size_t w = channel_weight(item);
      if (!s_->fits(w)) return Offer::Full;
      s_->push(std::move(item), w);
      return Offer::Accepted;
    }

    // As try_send, waiting until `deadline` while the queue is full; the receiver taking or dropping items, or
    // going away, ends the wait. `item` is moved from only when Accepted: after Full the caller still holds it.
    Offer send_until(T& item, std::chrono::steady_clock::time_point deadline) {
      if (!s_) return Offer::Closed;
      std::unique_lock lock(s_->mu);
      const size_t w = channel_weight(item);
      s_->room.wait_until(lock, deadline, [&] { return !s_->receiver_alive || s_->fits(w); });
      if (!s_->receiver_alive) return Offer::Closed;
      if (!s_->fits(w)) return Offer::Full;
      s_->push(std::move(item), w);
      return Offer::Accepted;
    }

    // Ends the channel for the receiver once it has drained the queue.
    void close() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mu);
        s_->sender_alive = false;
      }
      s_->cv.notify_all();
      s_.reset();
    }

   private:
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (s_) (void)close();
    }

    // The next item; nullopt once the sender is gone and the queue is empty.
    std::optional<T> recv() {
      std::unique_lock lock(s_->mu);
      s_->cv.wait(lock, [&] { return !s_->items.empty() || !s_->sender_alive; });
      return pop();
    }

    std::variant<T, RecvEnd> recv_until(std::chrono::steady_clock::time_point deadline) {
      std::unique_lock lock(s_->mu);
      if (!s_->cv.wait_until(lock, deadline, [&] { return !s_->items.empty() || !s_->sender_alive; })) {
        return RecvEnd::Timeout;
      }
      if (auto item = pop()) return std::move(*item);
      return RecvEnd::Disconnected;
    }

    // Ends the channel for the sender and hands back what is still queued: a send after this is refused, so
    // nothing offered is lost in between.
    std::deque<T> close() {
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      s_->weight = 0;
      s_->room.notify_all();
      return std::exchange(s_->items, {});
    }

    // Drops what is queued now; how many items went.
    size_t discard_pending() {
      std::lock_guard lock(s_->mu);
      size_t n = s_->items.size();
      s_->items.clear();
      s_->weight = 0;
      s_->room.notify_all();
      return n;
    }

   private:
    // Under the lock.
    std::optional<T> pop() {
      if (s_->items.empty()) return std::nullopt;
      T item = std::move(s_->items.front());
      s_->items.pop_front();
      s_->weight -= channel_weight(item);
      s_->room.notify_one();
      return item;
    }

    std::shared_ptr<State> s_;
  };

  // At most `capacity` items and, together, at most `weight_limit`; an item heavier than the limit never fits.
  static std::pair<Sender, Receiver> make(size_t capacity, size_t weight_limit = kNoWeightLimit) {
    auto s = std::make_shared<State>();
    s->capacity = capacity;
    s->weight_limit = weight_limit;
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace kiv
