// A retry pause for tests: it returns at once (or does what the test asks) and so lets a request's
// attempts follow each other without the real waits. Put it in place of the process default with
// ScopedOverride; it is called on the request's worker threads.
//
//   FakeRetryPause pause([&](tollan::Clock::Duration d) { record(d); });
//   tollan::ScopedOverride<KVHTTPRetryPause> usePause(KVHTTPRetryPause::processDefault(), pause);
#pragma once

#include <functional>
#include <utility>

#include "foundation/http/KVHTTPRequest.h"

class FakeRetryPause : public KVHTTPRetryPause {
 public:
  explicit FakeRetryPause(std::function<void(tollan::Clock::Duration)> onPause = nullptr)
      : onPause_(std::move(onPause)) {}

  void pause(tollan::Clock::Duration duration) override {
    if (onPause_)
      onPause_(duration);
  }

 private:
  std::function<void(tollan::Clock::Duration)> onPause_;
};
