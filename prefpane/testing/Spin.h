// Waiting in the pane's tests: Qt's loop is run in short turns (it also serves the main run
// loop) until a condition holds or a limit passes.
#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>

namespace sn::test {

inline bool spinUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < limit.count()) {
    QEventLoop events;
    QTimer::singleShot(5, &events, &QEventLoop::quit);
    events.exec();
  }
  return done();
}

inline void spinFor(std::chrono::milliseconds time) {
  spinUntil([] { return false; }, time);
}

}  // namespace sn::test
