#include "kiv/base/thread_spawner.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "kiv/base/invariant.hpp"
#include "support/stderr_capture.hpp"

namespace kiv {
namespace {

// What escapes a detached thread's body ends only that thread, reported as one line: a body that brings no
// guard of its own does not end the process.
TEST(SpawnDetached, GuardsTheBodyItself) {
  struct Case {
    std::function<void()> body;
    const char* line;
  } cases[] = {
      {[] { broken_invariant("a count went below zero"); },
       "BROKEN_INVARIANT: detached thread: a count went below zero"},
      {[] { throw std::runtime_error("stray error"); }, "BROKEN_INVARIANT: detached thread: stray error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testing_support::StderrCapture capture;
    spawn_detached(c.body);
    EXPECT_TRUE(capture.wait_for(c.line)) << capture.peek();
  }
}

}  // namespace
}  // namespace kiv
