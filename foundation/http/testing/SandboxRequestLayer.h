// The request layer as the test programs inside the sandbox use it, for as long as the object
// lives: `loop` is the main loop, every log channel writes at trace level, requests go to the API
// host (which the sandbox points at the fake service), and the pauses between attempts go to
// `pause` instead of being slept. On the way out the logs go quiet, the process's own pause is back
// and the main loop is let go.
//
//   FakeRetryPause pause_;
//   std::optional<SandboxRequestLayer> requests_;
//   ...
//   requests_.emplace(loop, pause_);  // in SetUp, once the case is known to run
#pragma once

#include "foundation/http/KVHTTPRequest.h"
#include "foundation/logging/KVLog.h"
#include "platform/inject/ProcessDefault.h"
#include "platform/runloop/RunLoop.h"
#include "testing/loop/ScopedMainLoop.h"

class SandboxRequestLayer {
 public:
  SandboxRequestLayer(tollan::RunLoop& loop, KVHTTPRetryPause& pause)
      : mainLoop_(loop), usePause_(KVHTTPRetryPause::processDefault(), pause) {
    KVLogSetLevel("*", KVLogLevelTrace);
    KVHTTPRequest::setBaseURL(KVServiceAPIHost());
  }
  ~SandboxRequestLayer() { KVLogSetLevel("*", KVLogLevelOff); }
  SandboxRequestLayer(const SandboxRequestLayer&) = delete;
  SandboxRequestLayer& operator=(const SandboxRequestLayer&) = delete;

 private:
  tollan::ScopedMainLoop mainLoop_;
  tollan::ScopedOverride<KVHTTPRetryPause> usePause_;
};
