// Client values quoted back in error texts (a decoder's message, an unknown kind, an address) are cut to a
// fixed number of characters, so an "error" frame never outgrows the frame limit and every request gets its
// answer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kiv/base/clip.hpp"

namespace kiv::broker {

inline constexpr size_t kEchoChars = kClipChars;

// The text unchanged when it has at most 256 characters, else its first 256 followed by "…".
inline std::string cut_echo(std::string_view text) { return clip_text(text, kEchoChars); }

}  // namespace kiv::broker
