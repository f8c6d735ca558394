#pragma once
// Polling for a condition another process or thread brings about.

#include <chrono>
#include <thread>

namespace quibo::test {

// Looks at `done` every `step` until it holds; false when `patience` runs out
// first. For conditions with no event to wait on (a process's end, a key
// expiring in another server).
//   EXPECT_TRUE(WaitUntil([&] { return HasEnded(pid); }, std::chrono::seconds(10)));
template <typename Condition>
[[nodiscard]] bool WaitUntil(Condition&& done, std::chrono::milliseconds patience,
                             std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace quibo::test
