/*
 * Checks that the first check picks the thread, that detach() frees the choice, and that a debug
 * build aborts on a foreign call.
 */
#include "platform/thread/SequenceChecker.h"

#include <gtest/gtest.h>

#include <thread>

namespace tollan {
namespace {

TEST(SequenceCheckerTest, AttachesToTheFirstThreadAndDetachesOnRequest) {
  SequenceChecker checker;
  bool onOther = false;
  // Made here, first used on another thread: that thread is the one.
  std::thread([&] { onOther = checker.calledOnValidSequence(); }).join();
  EXPECT_TRUE(onOther);
#ifndef NDEBUG
  // Compiled for debug builds only, since release builds answer true on any thread.
  EXPECT_FALSE(checker.calledOnValidSequence());
#endif
  checker.detach();
  EXPECT_TRUE(checker.calledOnValidSequence());
  EXPECT_TRUE(checker.calledOnValidSequence());
}

TEST(SequenceCheckerDeathTest, ACallFromAnotherThreadEndsTheProcessInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled into debug builds only";
#else
  SequenceChecker checker;
  // Attaches the checker to this thread; the failing call below runs in the death test's child
  // process.
  TOLLAN_CHECK_SEQUENCE(checker, "Thing::use");
  EXPECT_DEATH(std::thread([&] { TOLLAN_CHECK_SEQUENCE(checker, "Thing::use"); }).join(),
               "Thing::use called on a thread other than its object's own");
#endif
}

}  // namespace
}  // namespace tollan
