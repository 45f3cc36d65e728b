#include "daemon/core/KVServiceReachabilityMonitor.h"

#include <cmath>

#include "foundation/logging/KVLog.h"
#include "platform/net/Reachability.h"
#include "platform/net/TcpProbe.h"
#include "platform/runloop/ReleaseSoon.h"

const char* const KVNetworkActivityDidOccurNotification = "KVNetworkActivityDidOccurNotification";
const char* const KVSystemWillSleepSuddenlyNotification = "KVSystemWillSleepSuddenlyNotification";

namespace {
constexpr uint16_t kTestPort = 80;
constexpr double kTestTimeout = 15.0;
constexpr double kConfirmationInterval = 60.0;
constexpr int kMaxRetries = 5;

const char* outcome(bool reachable) {
  return reachable ? "reachable" : "unreachable";
}
}  // namespace

// ---- KVServiceConnectionTest ----------------------------------------------------------------

KVServiceConnectionTest::KVServiceConnectionTest(std::string host,
                                                 KVServiceConnectionTestDelegate* delegate)
    : host_(std::move(host)), delegate_(delegate) {}

KVServiceConnectionTest::~KVServiceConnectionTest() {
  _close();
}

void KVServiceConnectionTest::start() {
  istream_ = std::make_unique<tollan::net::TcpProbe>(
      tollan::RunLoop::main(), host_, kTestPort, [this](tollan::net::TcpProbe::Event event) {
        if (event == tollan::net::TcpProbe::kOpenCompleted)
          _succeed();
        else
          _fail();
      });
  if (!istream_->start()) {
    _fail();
    return;
  }
  timeoutTimer_.start(tollan::seconds(kTestTimeout), [this] { _timeoutTimerDidFire(); });
}

void KVServiceConnectionTest::cancel() {
  _close();
}

void KVServiceConnectionTest::_timeoutTimerDidFire() {
  KVLogDebug(SHSvcReachability, "Connection attempt timed out");
  _fail();
}

void KVServiceConnectionTest::_succeed() {
  _close();
  if (KVServiceConnectionTestDelegate* d = delegate_) {
    delegate_ = nullptr;  // at most one result per test
    d->serviceConnectionTestDidEstablishConnection(this, true);
  }
}

void KVServiceConnectionTest::_fail() {
  _close();
  if (KVServiceConnectionTestDelegate* d = delegate_) {
    delegate_ = nullptr;
    d->serviceConnectionTestDidEstablishConnection(this, false);
  }
}

void KVServiceConnectionTest::_close() {
  if (istream_) {
    istream_->close();
    // The probe may be the caller of this close: let it go once its handler has returned.
    tollan::releaseSoon(std::move(istream_));
  }
  timeoutTimer_.invalidate();
}

// ---- Environment ----------------------------------------------------------------------------

std::shared_ptr<void> KVServiceReachabilityMonitor::Environment::watchReachability(
    const std::string& host,
    std::function<void(bool)> report) {
  auto watch = std::make_shared<tollan::net::ReachabilityWatch>(tollan::RunLoop::main(), host,
                                                                std::move(report));
  watch->start();
  return watch;
}

std::unique_ptr<KVServiceConnectionTest>
KVServiceReachabilityMonitor::Environment::makeConnectionTest(
    const std::string& host,
    KVServiceConnectionTestDelegate* delegate) {
  return std::make_unique<KVServiceConnectionTest>(host, delegate);
}

// ---- KVServiceReachabilityMonitor -----------------------------------------------------------

void KVServiceReachabilityMonitor::reportNetworkActivity() {
  tollan::NotificationCenter::defaultCenter().post(KVNetworkActivityDidOccurNotification);
}

void KVServiceReachabilityMonitor::reportSuddenSystemSleep() {
  tollan::NotificationCenter::defaultCenter().post(KVSystemWillSleepSuddenlyNotification);
}

KVServiceReachabilityMonitor::KVServiceReachabilityMonitor(
    std::string host,
    KVServiceReachabilityMonitorDelegate* delegate,
    std::shared_ptr<Environment> environment)
    : delegate_(delegate),
      host_(std::move(host)),
      environment_(environment ? std::move(environment) : std::make_shared<Environment>()) {
  auto& center = tollan::NotificationCenter::defaultCenter();
  activityObserver_ =
      center.addObserver(KVNetworkActivityDidOccurNotification, nullptr,
                         [this](const tollan::Notification&) { _networkActivityDidOccur(); });
  sleepObserver_ = center.addObserver(KVSystemWillSleepSuddenlyNotification, nullptr,
                                      [this](const tollan::Notification&) { _systemWillSleep(); });
}

KVServiceReachabilityMonitor::~KVServiceReachabilityMonitor() {
  stop();
  auto& center = tollan::NotificationCenter::defaultCenter();
  center.removeObserver(activityObserver_);
  center.removeObserver(sleepObserver_);
  currentConnectionTest_.reset();
  scheduledRetries_.cancelAll();
}

void KVServiceReachabilityMonitor::start() {
  if (started_)
    return;
  started_ = true;
  _startSCReachability();
  _startPeriodicTests();
  _startMonitoringProxies();
}

void KVServiceReachabilityMonitor::stop() {
  if (!started_)
    return;
  started_ = false;
  _stopSCReachability();
  _stopPeriodicTests();
  _stopMonitoringProxies();
}

void KVServiceReachabilityMonitor::_startSCReachability() {
  if (reachability_)
    return;
  reachability_ = environment_->watchReachability(
      host_, [this](bool reachable) { reachabilityDidChange(reachable); });
}

void KVServiceReachabilityMonitor::_stopSCReachability() {
  reachability_.reset();
}

void KVServiceReachabilityMonitor::reachabilityDidChange(bool reachable) {
  KVLogDebug(SHSvcReachability, "Reachability changed");
  _startConnectionTestsWithExpectedOutcome(reachable);
}

void KVServiceReachabilityMonitor::_startConnectionTestsWithExpectedOutcome(bool expected) {
  KVLogTrace(SHSvcReachability, "Start connection tests (expected outcome %s)", outcome(expected));
  if (reachable_ != expected) {
    reachabilityExpectation_ = expected;
    nTestRetries_ = 0;
    shouldRetryTests_ = true;
  }
  _performConnectionTest();
}

void KVServiceReachabilityMonitor::_performConnectionTest() {
  KVLogTrace(SHSvcReachability, "Performing connection test");
  if (currentConnectionTest_) {
    currentConnectionTest_->cancel();
    currentConnectionTest_.reset();
  }
  currentConnectionTest_ = environment_->makeConnectionTest(host_, this);
  // The result may come back inside start(), and replace or drop the test: start it through a
  // pointer that the result handling does not own.
  KVServiceConnectionTest* test = currentConnectionTest_.get();
  test->start();
}

void KVServiceReachabilityMonitor::serviceConnectionTestDidEstablishConnection(
    KVServiceConnectionTest* test,
    bool result) {
  KVLogTrace(SHSvcReachability, "Connection test result: %s", outcome(result));
  if (test != currentConnectionTest_.get())
    return;
  currentConnectionTest_->cancel();
  // The test is on the call stack: let it go once this call chain has returned.
  tollan::RunLoop::main().post(
      [done = std::shared_ptr<KVServiceConnectionTest>(std::move(currentConnectionTest_))] {});

  if (shouldRetryTests_ && result != reachabilityExpectation_) {
    if (nTestRetries_ > kMaxRetries) {
      KVLogDebug(SHSvcReachability,
                 "Connection test result unexpected, but exceeded max # attempts, giving up");
      shouldRetryTests_ = false;
      return;
    }
    float pause = powf(1.7f, static_cast<float>(nTestRetries_));
    KVLogTrace(SHSvcReachability,
               "Connection test result unexpected, retrying in %2.1fs (attempt %i)", pause,
               nTestRetries_);
    scheduledRetries_.callAfter(tollan::seconds(pause), [this] { _performConnectionTest(); });
    ++nTestRetries_;
    return;
  }
  nTestRetries_ = 0;
  shouldRetryTests_ = false;
  reachabilityExpectation_ = result;
  if (reachable_ != result) {
    reachable_ = result;
    if (delegate_)
      delegate_->reachabilityMonitorReachabilityDidChange(this, result);
  }
}

void KVServiceReachabilityMonitor::_startPeriodicTests() {
  stillReachableConnectionTestTimer_.start(tollan::seconds(kConfirmationInterval),
                                           [this] { _stillReachableConnectionTestTimerDidFire(); });
  stillUnreachableConnectionTestTimer_.start(tollan::seconds(kConfirmationInterval), [this] {
    _stillUnreachableConnectionTestTimerDidFire();
  });
}

void KVServiceReachabilityMonitor::_stopPeriodicTests() {
  stillReachableConnectionTestTimer_.invalidate();
  stillUnreachableConnectionTestTimer_.invalidate();
}

void KVServiceReachabilityMonitor::_stillReachableConnectionTestTimerDidFire() {
  stillReachableConnectionTestTimer_.start(tollan::seconds(kConfirmationInterval),
                                           [this] { _stillReachableConnectionTestTimerDidFire(); });
  if (reachable_) {
    shouldRetryTests_ = false;
    _performConnectionTest();
  }
}

void KVServiceReachabilityMonitor::_stillUnreachableConnectionTestTimerDidFire() {
  stillUnreachableConnectionTestTimer_.start(tollan::seconds(kConfirmationInterval), [this] {
    _stillUnreachableConnectionTestTimerDidFire();
  });
  if (!reachable_) {
    shouldRetryTests_ = false;
    _performConnectionTest();
  }
}

// Linux reports no change of the system's proxy settings: the process reads its proxy variables
// once, so there is nothing to watch.
void KVServiceReachabilityMonitor::_startMonitoringProxies() {}
void KVServiceReachabilityMonitor::_stopMonitoringProxies() {}

void KVServiceReachabilityMonitor::updateNetworkActivity() {
  if (stillReachableConnectionTestTimer_.isValid() ||
      stillUnreachableConnectionTestTimer_.isValid()) {
    _stopPeriodicTests();
    _startPeriodicTests();
  }
}

void KVServiceReachabilityMonitor::_networkActivityDidOccur() {
  updateNetworkActivity();
}

void KVServiceReachabilityMonitor::_systemWillSleep() {
  if (currentConnectionTest_) {
    currentConnectionTest_->cancel();
    currentConnectionTest_.reset();
  }
  if (!reachable_)
    return;
  KVLogInfo(SHSvcReachability, "System entering forced sleep");
  nTestRetries_ = 0;
  shouldRetryTests_ = false;
  reachabilityExpectation_ = false;
  reachable_ = false;
  if (delegate_)
    delegate_->reachabilityMonitorReachabilityDidChange(this, false);
}
