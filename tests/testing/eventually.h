// Waiting for a condition that another thread or process brings about: eventually() asks
// cond again after a short pause until it holds or the deadline passes, and answers whether
// it held, so that a fault fails the test (ASSERT_TRUE(eventually(...))) instead of hanging
// it. For conditions a test can be told about (a condition variable it shares with the code
// under test), wait on that with a deadline instead.
#pragma once

#include <chrono>
#include <functional>

namespace tarnwick::testing {

// True as soon as cond holds; false once timeout has passed without it holding.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(20),
                std::chrono::milliseconds pause = std::chrono::milliseconds(10));

}  // namespace tarnwick::testing
