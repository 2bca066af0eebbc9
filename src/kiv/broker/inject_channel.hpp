// The two queues of a translated session: envelopes for the inject worker and commands from the translation
// binary. One sender and one receiver each; an offer never waits; the receiver can wait with a deadline and
// tells a timeout from a sender that has gone; either side going away ends the channel for the other.
// Both carry a generous bound so a client or a chatty binary cannot fill the broker's memory.
// One mutex per channel, a leaf lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "kiv/broker/channel.hpp"

namespace kiv::broker {

// A wait for the next item that ended without one.
enum class RecvEnd { Timeout, Disconnected };

template <class T>
class InjectChannel {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    size_t capacity = 0;
    bool sender_alive = true;
    bool receiver_alive = true;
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

    Offer send(T item) {
      if (!s_) return Offer::Closed;
      std::lock_guard lock(s_->mu);
      if (!s_->receiver_alive) return Offer::Closed;
      if (s_->items.size() >= s_->capacity) return Offer::Full;
      s_->items.push_back(std::move(item));
      s_->cv.notify_one();
      return Offer::Accepted;
    }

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
      if (!s_) return;
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      s_->items.clear();
    }

    // The next item; none once the sender is gone and the queue is empty.
    std::optional<T> recv() {
      std::unique_lock lock(s_->mu);
      s_->cv.wait(lock, [&] { return !s_->items.empty() || !s_->sender_alive; });
      return pop(lock);
    }

    std::variant<T, RecvEnd> recv_until(std::chrono::steady_clock::time_point deadline) {
      std::unique_lock lock(s_->mu);
      if (!s_->cv.wait_until(lock, deadline, [&] { return !s_->items.empty() || !s_->sender_alive; })) {
        return RecvEnd::Timeout;
      }
      if (auto item = pop(lock)) return std::move(*item);
      return RecvEnd::Disconnected;
    }

    // Ends the channel for the sender and hands back what is still queued: a send after this is refused, so
    // nothing offered is lost in between.
    std::deque<T> close() {
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      return std::exchange(s_->items, {});
    }

    // Drops what is queued now; how many items went.
    size_t discard_pending() {
      std::lock_guard lock(s_->mu);
      size_t n = s_->items.size();
      s_->items.clear();
      return n;
    }

   private:
    std::optional<T> pop(std::unique_lock<std::mutex>&) {
      if (s_->items.empty()) return std::nullopt;
      T item = std::move(s_->items.front());
      s_->items.pop_front();
      return item;
    }

    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make(size_t capacity) {
    auto s = std::make_shared<State>();
    s->capacity = capacity;
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace kiv::broker
