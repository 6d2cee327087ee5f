// Waiting in a test for something to become ready: polled until it holds or a deadline passes,
// never a fixed number of tries (a busy machine makes each try slower, not the thing faster).
//   ASSERT_TRUE(vusk::testing::WaitUntil([&] { return fs::exists(ready); }));
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vusk::testing {

// Whether `ready` held before `limit` passed; asked every `every`, and once more at the end.
inline bool WaitUntil(const std::function<bool()>& ready,
                      std::chrono::milliseconds limit = std::chrono::seconds(60),
                      std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(every);
  }
  return ready();
}

}  // namespace vusk::testing
