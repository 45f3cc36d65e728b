// Runs Qt's own loop in a test, as QApplication::exec() does in the pane and the set-up program,
// until a condition holds or a time limit passes: what the Qt run-loop backend serves is then
// served exactly as in those programs.
#pragma once

#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace tollan {

inline bool execUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QEventLoop events;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, [&] {
    if (done())
      events.quit();
  });
  check.start(5);
  QTimer::singleShot(limit, &events, &QEventLoop::quit);
  events.exec();
  return done();
}

}  // namespace tollan
