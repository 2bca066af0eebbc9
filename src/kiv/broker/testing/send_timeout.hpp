// The broker's client send timeout, raised by tests that keep a client from reading for long on a loaded
// machine. It counts for connections that start afterwards.
#pragma once

#include <chrono>

#include "kiv/broker/broker.hpp"

namespace kiv::broker::testing {

inline void set_client_send_timeout(SessionBroker& broker, std::chrono::seconds timeout) {
  detail::client_send_timeout_secs(broker).store(static_cast<int>(timeout.count()));
}

}  // namespace kiv::broker::testing
