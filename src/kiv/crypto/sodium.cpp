#include "kiv/crypto/sodium.hpp"

#include <sodium.h>

#include "kiv/base/invariant.hpp"

namespace kiv::crypto {

void ensure_sodium() {
  // sodium_init is itself thread-safe and idempotent; the static only spares the repeated call.
  static const bool ready = sodium_init() >= 0;
  if (!ready) broken_invariant("libsodium failed to initialise");
}

}  // namespace kiv::crypto
