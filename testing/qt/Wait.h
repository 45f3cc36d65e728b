// Waiting in the user side's Qt tests: Qt's loop runs (it also serves the main run loop) until a
// condition holds or a limit passes. A test waits for what it expects to see; it waits a fixed
// time only to see that something does not happen.
#pragma once

#include <QTest>

#include <chrono>
#include <functional>

namespace tollan {

inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  return QTest::qWaitFor(done, static_cast<int>(limit.count()));
}

// Lets the loop run for `time`, for a test that makes sure nothing more comes.
inline void waitAWhile(std::chrono::milliseconds time) {
  QTest::qWait(static_cast<int>(time.count()));
}

}  // namespace tollan
