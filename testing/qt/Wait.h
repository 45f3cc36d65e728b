// Waiting in the user side's Qt tests: Qt's loop runs (it also serves the main run loop) until a
// condition holds or a limit passes. A test waits for what it expects to see; it waits a fixed
// time only to see that something does not happen.
#pragma once

#include <QCoreApplication>
#include <QTest>

#include <chrono>
#include <functional>

#include "platform/runloop/RunLoop.h"

namespace tollan {

inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  return QTest::qWaitFor(done, static_cast<int>(limit.count()));
}

// Lets the loop run for `time`, for a test that makes sure nothing more comes.
inline void waitAWhile(std::chrono::milliseconds time) {
  QTest::qWait(static_cast<int>(time.count()));
}

// For a test whose main run loop is one of its own, which Qt's loop does not serve: serves both,
// Qt's events and `loop`, until `done` or the limit.
inline bool waitUntil(RunLoop& loop,
                      const std::function<bool()>& done,
                      std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    QCoreApplication::processEvents();
    loop.runFor(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tollan
