// Decides whether the service can be reached and tells its delegate when that answer changes.
// The system's reachability reports never decide by themselves: each starts a connection test (a
// plain TCP connection to port 80 of the host), and a result that contradicts the report is
// retried a few times, with growing pauses, before it is believed. While running, a confirmation
// test is made whenever 60 s pass without network activity.
//
// The service connector owns one monitor for the API host. Anything that sees the link working
// calls reportNetworkActivity(); the connector calls reportSuddenSystemSleep() before a forced
// sleep. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "platform/notifications/NotificationCenter.h"
#include "platform/runloop/DelayedCalls.h"
#include "platform/runloop/RunLoop.h"

namespace tollan::net {
class ReachabilityWatch;
class TcpProbe;
}  // namespace tollan::net

extern const char* const KVNetworkActivityDidOccurNotification;
extern const char* const KVSystemWillSleepSuddenlyNotification;

class KVServiceConnectionTest;
class KVServiceReachabilityMonitor;

class KVServiceConnectionTestDelegate {
 public:
  virtual ~KVServiceConnectionTestDelegate() = default;
  virtual void serviceConnectionTestDidEstablishConnection(KVServiceConnectionTest*, bool) {}
};

// One TCP connection attempt to port 80 of a host, with a 15 s limit. Nothing is ever sent or
// read. Reports at most once; cancel() or destruction silences it.
class KVServiceConnectionTest {
 public:
  KVServiceConnectionTest(std::string host, KVServiceConnectionTestDelegate* delegate);
  virtual ~KVServiceConnectionTest();

  // The result may arrive before start() returns.
  virtual void start();
  virtual void cancel();

 protected:
  void _succeed();
  void _fail();
  void _close();

  std::string host_;
  KVServiceConnectionTestDelegate* delegate_;

 private:
  void _timeoutTimerDidFire();

  std::unique_ptr<tollan::net::TcpProbe> istream_;
  tollan::Timer timeoutTimer_;
};

class KVServiceReachabilityMonitorDelegate {
 public:
  virtual ~KVServiceReachabilityMonitorDelegate() = default;
  virtual void reachabilityMonitorReachabilityDidChange(KVServiceReachabilityMonitor*, bool) {}
  virtual void reachabilityMonitorProxiesDidChange(KVServiceReachabilityMonitor*) {}
};

class KVServiceReachabilityMonitor : public KVServiceConnectionTestDelegate {
 public:
  // What the monitor watches and tests with; tests give fakes.
  class Environment {
   public:
    virtual ~Environment() = default;
    // The system's reports for `host`: start watching and call `report` on each (the first soon
    // after start). Answers an object that stops the watch when destroyed.
    virtual std::shared_ptr<void> watchReachability(const std::string& host,
                                                    std::function<void(bool reachable)> report);
    virtual std::unique_ptr<KVServiceConnectionTest> makeConnectionTest(
        const std::string& host,
        KVServiceConnectionTestDelegate* delegate);
  };

  static void reportNetworkActivity();
  static void reportSuddenSystemSleep();

  KVServiceReachabilityMonitor(std::string host,
                               KVServiceReachabilityMonitorDelegate* delegate,
                               std::shared_ptr<Environment> environment = nullptr);
  ~KVServiceReachabilityMonitor() override;

  void start();
  void stop();
  void updateNetworkActivity();

  bool isReachable() const { return reachable_; }
  void setDelegate(KVServiceReachabilityMonitorDelegate* delegate) { delegate_ = delegate; }

  void serviceConnectionTestDidEstablishConnection(KVServiceConnectionTest* test,
                                                   bool established) override;

 private:
  void reachabilityDidChange(bool reachable);
  void _startConnectionTestsWithExpectedOutcome(bool expected);
  void _performConnectionTest();
  void _startSCReachability();
  void _stopSCReachability();
  void _startPeriodicTests();
  void _stopPeriodicTests();
  void _startMonitoringProxies();
  void _stopMonitoringProxies();
  void _stillReachableConnectionTestTimerDidFire();
  void _stillUnreachableConnectionTestTimerDidFire();
  void _networkActivityDidOccur();
  void _systemWillSleep();

  KVServiceReachabilityMonitorDelegate* delegate_;
  std::string host_;
  bool started_ = false;
  bool reachable_ = false;
  bool reachabilityExpectation_ = true;
  tollan::Timer stillReachableConnectionTestTimer_;
  tollan::Timer stillUnreachableConnectionTestTimer_;
  int nTestRetries_ = 0;
  bool shouldRetryTests_ = false;
  std::unique_ptr<KVServiceConnectionTest> currentConnectionTest_;
  std::shared_ptr<void> reachability_;
  tollan::DelayedCalls scheduledRetries_;
  std::shared_ptr<Environment> environment_;
  tollan::NotificationCenter::ObserverId activityObserver_ = 0;
  tollan::NotificationCenter::ObserverId sleepObserver_ = 0;
};
