// "Released only after the current call chain has returned": hands the caller's reference to a
// task of the loop, so that an object whose own handler, delegate call or observer call is still
// on the stack is not destroyed under it. The object goes when the loop next runs its posted tasks
// (or with the loop, if it never runs them).
//
//   void Owner::requestDidFinish(Request* request) {
//     tollan::releaseSoon(std::move(request_));   // request is still running this call
//   }
#pragma once

#include <memory>
#include <utility>

#include "platform/runloop/RunLoop.h"

namespace tollan {

template <class T>
void releaseSoon(std::shared_ptr<T> object, RunLoop& loop = RunLoop::main()) {
  if (object)
    loop.post([held = std::move(object)]() mutable { held.reset(); });
}

template <class T, class D>
void releaseSoon(std::unique_ptr<T, D> object, RunLoop& loop = RunLoop::main()) {
  if (object)
    releaseSoon(std::shared_ptr<T>(std::move(object)), loop);
}

}  // namespace tollan
