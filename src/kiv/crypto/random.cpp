#include "kiv/crypto/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "kiv/base/invariant.hpp"

namespace kiv::crypto {

void random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // Blocks only until the kernel pool is first initialised; short reads happen above 256 bytes.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_invariant("operating system random source failed");
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace kiv::crypto
