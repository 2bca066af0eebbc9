// A thread spawner for tests: starts threads as the system does, or, while told to refuse, throws as the system
// does when it has no thread to give. Copies of its spawner share the switch, which may be flipped while a
// component holding one runs.
#pragma once

#include <atomic>
#include <memory>

#include "kiv/base/thread_spawner.hpp"

namespace kiv::broker::testing {

class RefusingSpawner {
 public:
  ThreadSpawner spawner() const;
  void refuse(bool refusing) { refusing_->store(refusing); }

  // While one lives, the spawner refuses.
  class Refusing {
   public:
    explicit Refusing(RefusingSpawner& s) : s_(s) { s_.refuse(true); }
    ~Refusing() { s_.refuse(false); }
    Refusing(const Refusing&) = delete;
    Refusing& operator=(const Refusing&) = delete;

   private:
    RefusingSpawner& s_;
  };

 private:
  std::shared_ptr<std::atomic<bool>> refusing_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kiv::broker::testing
