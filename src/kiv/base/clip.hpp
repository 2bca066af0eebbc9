// Text quoted from outside (a client's value, a peer's name or close reason) cut to a fixed number of
// characters, so what quotes it (an error frame, a diagnostic line) has a size its writer chose.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv {

inline constexpr size_t kClipChars = 256;

// The text unchanged when it has at most `chars` code points, else its first `chars` followed by "…"
// (U+2026). Ill-formed bytes count one each.
std::string clip_text(std::string_view text, size_t chars = kClipChars);

}  // namespace kiv
