// How the broker starts the threads of its sessions (output pumps, input writer, inject worker, exit watcher,
// info recorder, translator stdout reader): through the system's spawner, each body under run_guarded with its
// name.
#pragma once

#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kiv/base/invariant.hpp"
#include "kiv/base/thread_spawner.hpp"

namespace kiv::broker {

// Throws std::system_error when no thread can be started. `name` outlives the thread (a literal).
template <class F>
void start_thread(std::string_view name, F&& body) {
  // A spawner takes a copyable function: a body holding move-only handles (a queue's end) goes in a shared cell.
  auto cell = std::make_shared<std::decay_t<F>>(std::forward<F>(body));
  spawn_detached([name, cell] { run_guarded(name, *cell); });
}

}  // namespace kiv::broker
