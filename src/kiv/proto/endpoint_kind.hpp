// Classification of an instance's free-text endpoint type. Only one decision depends on it: a sender is a
// proven gateway when its type is exactly "gateway", which is deliberately not one of the known kinds.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kiv::proto {

class EndpointKind {
 public:
  enum class Tag { ReadyAgent, LiveAgent, Psyche, Worker, KivNode, PresenceChannel, Shell, Other };

  // Exact, case-sensitive; no trimming. Never fails.
  static EndpointKind parse(std::string_view text);

  static EndpointKind ready_agent() { return EndpointKind(Tag::ReadyAgent, {}); }
  static EndpointKind live_agent() { return EndpointKind(Tag::LiveAgent, {}); }
  static EndpointKind psyche() { return EndpointKind(Tag::Psyche, {}); }
  static EndpointKind worker() { return EndpointKind(Tag::Worker, {}); }
  static EndpointKind kiv_node() { return EndpointKind(Tag::KivNode, {}); }
  static EndpointKind presence_channel() { return EndpointKind(Tag::PresenceChannel, {}); }
  static EndpointKind shell(std::string rest) { return EndpointKind(Tag::Shell, std::move(rest)); }
  static EndpointKind other(std::string text) { return EndpointKind(Tag::Other, std::move(text)); }

  Tag tag() const { return tag_; }
  // The text after "shell:" for Shell, the whole text for Other, empty for the fixed kinds.
  const std::string& text() const { return text_; }

  // True only for Other holding exactly "gateway".
  bool is_gateway() const;

  bool operator==(const EndpointKind&) const = default;

 private:
  EndpointKind(Tag tag, std::string text) : tag_(tag), text_(std::move(text)) {}

  Tag tag_;
  std::string text_;
};

}  // namespace kiv::proto
