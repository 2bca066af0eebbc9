/*
 * Maps endpoint text to a tag by trying the fixed names, then the shell prefix, and otherwise
 * keeping the whole text as Other, which is where is_gateway looks for its one name.
 */
#include "kiv/proto/endpoint_kind.hpp"

#include <array>
#include <utility>

namespace kiv::proto {

EndpointKind EndpointKind::parse(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Tag>, 6> fixed{{
      {"ready_agent", Tag::ReadyAgent},
      {"live_agent", Tag::LiveAgent},
      {"psyche", Tag::Psyche},
      {"worker", Tag::Worker},
      {"kiv_node", Tag::KivNode},
      {"presence_channel", Tag::PresenceChannel},
  }};
  for (const auto& [name, tag] : fixed)
    if (text == name) return EndpointKind(tag, {});
  static constexpr std::string_view shell_prefix = "shell:";
  // A bare "shell:" gives Shell with empty text.
  if (text.starts_with(shell_prefix)) return shell(std::string(text.substr(shell_prefix.size())));
  return other(std::string(text));
}

bool EndpointKind::is_gateway() const { return tag_ == Tag::Other && text_ == "gateway"; }

}  // namespace kiv::proto
