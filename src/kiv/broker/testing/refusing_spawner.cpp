/*
 * Hands out a function that starts detached threads or throws EAGAIN.
 */
#include "kiv/broker/testing/refusing_spawner.hpp"

#include <cerrno>
#include <system_error>

namespace kiv::broker::testing {

ThreadSpawner RefusingSpawner::spawner() const {
  // The captured shared pointer keeps the switch alive beyond this object.
  return [refusing = refusing_](std::function<void()> body) {
    if (refusing->load()) throw std::system_error(EAGAIN, std::generic_category(), "thread not started");
    spawn_detached(std::move(body));
  };
}

}  // namespace kiv::broker::testing
