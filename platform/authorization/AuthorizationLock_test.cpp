/*
 * Drives the administrator lock through its life and compares the reports that reach its delegate,
 * in order, with the expected list. Most of the tests answer its checks from a fake authority in
 * memory, which can hold a check open as a dialog would; the last sends them over a private bus to
 * a fake polkit. Unlocking answers later, so those tests must run the loop they gave the lock
 * before they look at the outcome.
 */
#include "platform/authorization/AuthorizationLock.h"
#include "platform/authorization/testing/FakeAuthority.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/authorization/testing/FakePolkit.h"
#include "testing/bus/PrivateBus.h"

namespace tollan {
namespace {

// The action the pane's lock asks for, as the installed policy names it.
constexpr const char* kAdministerAction = "com.kelvane.tollan.administer";

// Writes each report down as a word and also looks at the handle at that moment. "created"
// therefore means the handle was already there when the report came, and "released" that it was
// already gone; the longer strings make a wrong order show up in the comparison.
class Recorder : public AuthorizationLockDelegate {
 public:
  void authorizationLockCreatedAuthorization(AuthorizationLock* lock) override {
    events.push_back(lock->authorization() ? "created" : "created without handle");
  }
  void authorizationLockDidAuthorize(AuthorizationLock*) override {
    events.push_back("authorized");
  }
  void authorizationLockDidDeauthorize(AuthorizationLock*) override {
    events.push_back("deauthorized");
  }
  void authorizationLockReleasedAuthorization(AuthorizationLock* lock) override {
    events.push_back(lock->authorization() ? "released with handle" : "released");
  }
  std::vector<std::string> events;
};

using Events = std::vector<std::string>;

class AuthorizationLockTest : public ::testing::Test {
 protected:
  // The lock gets this loop in place of the main one, so an unlock's outcome arrives only while a
  // test runs it.
  RunLoop loop_;
  std::shared_ptr<FakeAuthority> authority_ = std::make_shared<FakeAuthority>();
  Recorder recorder_;
};

TEST_F(AuthorizationLockTest, TheHandleExistsBeforeItIsAuthorized) {
  AuthorizationLock lock(kAdministerAction, authority_, loop_);
  EXPECT_EQ(lock.authorization(), nullptr);
  lock.setDelegate(&recorder_);
  EXPECT_EQ(recorder_.events, Events({"created"}));
  ASSERT_NE(lock.authorization(), nullptr);
  EXPECT_EQ(lock.authorization()->actionId(), "com.kelvane.tollan.administer");
  EXPECT_FALSE(lock.isAuthorized());
  // Making the handle has asked the authority nothing; only unlock() and recheck() lead to a
  // check.
  EXPECT_TRUE(authority_->checks().empty());
}

TEST_F(AuthorizationLockTest, UnlockingAsksWithInteractionOffTheMainThread) {
  AuthorizationLock lock(kAdministerAction, authority_, loop_);
  lock.setDelegate(&recorder_);
  // Set before unlock(), since the check runs on another thread and could otherwise answer before
  // the test looks at isUnlocking().
  authority_->hold = true;
  lock.unlock();
  EXPECT_TRUE(lock.isUnlocking());
  loop_.runFor(std::chrono::milliseconds(50));
  EXPECT_EQ(recorder_.events, Events({"created"}));  // the main loop is not held up
  authority_->let();
  // Two events are "created" and the one awaited here; the time limit turns a lost report into a
  // failure instead of a hang.
  ASSERT_TRUE(loop_.runUntil([&] { return recorder_.events.size() == 2; }, seconds(5)));
  EXPECT_EQ(recorder_.events, Events({"created", "authorized"}));
  ASSERT_EQ(authority_->checks().size(), 1u);
  EXPECT_TRUE(authority_->checks()[0].allowInteraction);
  EXPECT_NE(authority_->checks()[0].thread, std::this_thread::get_id());
}

// A refused or dismissed unlock leaves the lock closed and reports nothing.
TEST_F(AuthorizationLockTest, ARefusedUnlockStaysLocked) {
  for (AuthorizationStatus answer :
       {AuthorizationStatusDenied, AuthorizationStatusDismissed, AuthorizationStatusUnavailable}) {
    // Declared before the lock, so it is destroyed after it: the lock's destructor still reports
    // the release to this recorder.
    Recorder recorder;
    AuthorizationLock lock(kAdministerAction, authority_, loop_);
    lock.setDelegate(&recorder);
    authority_->answer = answer;
    lock.unlock();
    // Waits for the end of the unlock rather than for an event, because a refusal reports none.
    ASSERT_TRUE(loop_.runUntil([&] { return !lock.isUnlocking(); }, seconds(5)));
    EXPECT_FALSE(lock.isAuthorized()) << answer;
    EXPECT_EQ(recorder.events, Events({"created"})) << answer;
  }
}

// In place of the control's periodic update: a quiet check locks once polkit no longer keeps it.
TEST_F(AuthorizationLockTest, ARecheckWithoutInteractionLocksWhenTheKeptRightIsGone) {
  AuthorizationLock lock(kAdministerAction, authority_, loop_);
  lock.setDelegate(&recorder_);
  lock.unlock();
  ASSERT_TRUE(loop_.runUntil([&] { return lock.isAuthorized(); }, seconds(5)));
  lock.recheck();
  // Read straight after recheck(), with no turn of the loop between: unlike unlock(), it has its
  // result when it returns.
  EXPECT_TRUE(lock.isAuthorized());
  authority_->answer = AuthorizationStatusDenied;
  lock.recheck();
  EXPECT_FALSE(lock.isAuthorized());
  EXPECT_EQ(recorder_.events, Events({"created", "authorized", "deauthorized"}));
  // One check from the unlock and one from each recheck; only the first may interact.
  ASSERT_EQ(authority_->checks().size(), 3u);
  EXPECT_FALSE(authority_->checks()[1].allowInteraction);
  EXPECT_FALSE(authority_->checks()[2].allowInteraction);
}

TEST_F(AuthorizationLockTest, LockingGivesTheKeptAuthorizationBack) {
  AuthorizationLock lock(kAdministerAction, authority_, loop_);
  lock.setDelegate(&recorder_);
  lock.unlock();
  ASSERT_TRUE(loop_.runUntil([&] { return lock.isAuthorized(); }, seconds(5)));
  lock.lock();
  EXPECT_EQ(authority_->revocations, 1);
  EXPECT_EQ(recorder_.events, Events({"created", "authorized", "deauthorized"}));
  EXPECT_NE(lock.authorization(), nullptr);  // the handle stays for the next unlock
}

TEST_F(AuthorizationLockTest, DestroyingReleasesAndDropsAnUnlockInFlight) {
  // The check waits until let(), which comes after the block below, so the lock's destructor has
  // to return without waiting for the answer.
  authority_->hold = true;
  {
    AuthorizationLock lock(kAdministerAction, authority_, loop_);
    lock.setDelegate(&recorder_);
    lock.unlock();
  }
  EXPECT_EQ(recorder_.events, Events({"created", "released"}));
  authority_->let();
  // Gives the late answer time to reach the loop, where it must add no event.
  loop_.runFor(std::chrono::milliseconds(100));
  EXPECT_EQ(recorder_.events, Events({"created", "released"}));
}

// The same through polkit's interface on a private bus.
TEST(AuthorizationLockPolkitTest, UnlockAsksPolkitInteractivelyAndARecheckQuietly) {
  PrivateBus bus;
  ASSERT_TRUE(bus.isRunning()) << bus.error();
  FakePolkit polkit;
  ASSERT_TRUE(polkit.isRunning());
  RunLoop loop;
  Recorder recorder;
  // Declared last and so destroyed first, while the recorder, the loop, the fake polkit and the
  // bus are all still there.
  AuthorizationLock lock(kAdministerAction, AuthorizationAuthority::polkit(), loop);
  lock.setDelegate(&recorder);
  lock.unlock();
  ASSERT_TRUE(loop.runUntil([&] { return lock.isAuthorized(); }, seconds(10)));
  polkit.answer(false);
  // Blocks this thread until the reply is in; the fake polkit can answer because it serves its
  // calls on a thread of its own.
  lock.recheck();
  EXPECT_FALSE(lock.isAuthorized());
  auto checks = polkit.checks();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].actionId, "com.kelvane.tollan.administer");
  // Flag 1 lets polkit ask the user, as unlock() does; the recheck below sends 0.
  EXPECT_EQ(checks[0].flags, 1u);
  EXPECT_EQ(checks[1].flags, 0u);
  EXPECT_EQ(checks[0].subjectKind, "unix-process");
}

}  // namespace
}  // namespace tollan
