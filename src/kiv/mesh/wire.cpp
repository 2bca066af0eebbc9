/*
 * Copies a length-prefixed text out of the payload; on bad UTF-8 its bytes stay consumed.
 */
#include "kiv/mesh/wire.hpp"

#include "kiv/base/utf8.hpp"

namespace kiv::mesh::wire {

std::optional<std::string> Reader::text() {
  auto b = bytes();
  if (!b) return std::nullopt;
  std::string out(b->begin(), b->end());
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace kiv::mesh::wire
