// The churn shape of the half-open benchmark (churn_shape.cpp).
#pragma once

namespace kiv::bench {

// Runs the shape, prints its rounds and ends the process.
[[noreturn]] void churn_main();

}  // namespace kiv::bench
