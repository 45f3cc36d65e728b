// Turns a threading rule from a comment into a check: a class that must be used on one thread
// holds a SequenceChecker and checks it at its entry points. In debug builds (the sanitize preset)
// a call from another thread ends the process with a message naming the call, instead of racing;
// release builds check nothing and the checker costs nothing.
//
//   class Timer {
//     void start(...) { TOLLAN_CHECK_SEQUENCE(sequence_, "Timer::start"); ... }
//     SequenceChecker sequence_;
//   };
//
// The checker attaches to the thread of its first check, so an object may be made on one thread
// and handed to the one that uses it; detach() lets it attach anew.
#pragma once

#include <atomic>
#include <thread>

namespace tollan {

class SequenceChecker {
 public:
  // True on the attached thread, attaching to the calling thread if none is.
  bool calledOnValidSequence() const {
#ifndef NDEBUG
    std::thread::id none{};
    std::thread::id me = std::this_thread::get_id();
    if (owner_.compare_exchange_strong(none, me))
      return true;
    return none == me;
#else
    return true;
#endif
  }
  void detach() {
#ifndef NDEBUG
    owner_.store(std::thread::id{});
#endif
  }

  // Ends the process, naming `what`; called by TOLLAN_CHECK_SEQUENCE.
  [[noreturn]] static void fail(const char* what);

 private:
#ifndef NDEBUG
  mutable std::atomic<std::thread::id> owner_{};
#endif
};

}  // namespace tollan

#ifndef NDEBUG
#define TOLLAN_CHECK_SEQUENCE(checker, what) \
  do {                                       \
    if (!(checker).calledOnValidSequence())  \
      ::tollan::SequenceChecker::fail(what); \
  } while (0)
#else
#define TOLLAN_CHECK_SEQUENCE(checker, what) \
  do {                                       \
  } while (0)
#endif
