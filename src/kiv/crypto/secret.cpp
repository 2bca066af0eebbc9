/*
 * Clears and compares secret bytes with libsodium's primitives, settling empty input before they
 * are called.
 */
#include "kiv/crypto/secret.hpp"

#include <sodium.h>

#include "kiv/crypto/sodium.hpp"

namespace kiv::crypto {

void wipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

void wipe(std::string& text) {
  // Growing to the present capacity never reallocates, so no unwiped copy of the text is left
  // behind.
  text.resize(text.capacity());
  wipe(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  text.clear();
}

bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  ensure_sodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kiv::crypto
