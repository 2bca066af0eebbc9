#include "kiv/net/subscriber_feed.hpp"

#include <thread>
#include <utility>

#include "kiv/base/invariant.hpp"
#include "kiv/ipc/session_payloads.hpp"

namespace kiv::net {

SubscriberFeed::SubscriberFeed(ipc::ClientWriterPtr writer, Replay replay, size_t depth, size_t bytes)
    : writer_(std::move(writer)) {
  auto [sender, receiver] = Channel<FeedFrame>::make(depth, bytes);
  queue_ = std::move(sender);
  std::thread([writer = writer_, replay = std::move(replay), receiver = std::move(receiver),
               notice = notice_]() mutable {
    run_guarded("net subscriber pump", [&] {
      if (replay && !replay(*writer)) return;
      replay = nullptr;
      while (auto frame = receiver.recv())
        if (!writer->write_body(frame->body)) return;
      std::optional<std::string> text;
      {
        std::lock_guard lock(notice->mu);
        text = std::move(notice->text);
      }
      if (text) (void)writer->write(ipc::record_envelope(ipc::kind::Error, ipc::ErrorEvent{std::move(*text)}));
    });
  }).detach();
}

SubscriberFeed::~SubscriberFeed() { queue_.close(); }

bool SubscriberFeed::offer(std::string body) { return queue_.try_send(FeedFrame{std::move(body)}) == Offer::Accepted; }

void SubscriberFeed::evict(std::string notice) {
  {
    std::lock_guard lock(notice_->mu);
    notice_->text = std::move(notice);
  }
  queue_.close();
}

}  // namespace kiv::net
