// Internal to the crypto module: libsodium is initialised once, before its first use, from whichever
// thread gets there first; a failed initialisation is a broken invariant.
#pragma once

namespace kiv::crypto {

void ensure_sodium();

}  // namespace kiv::crypto
