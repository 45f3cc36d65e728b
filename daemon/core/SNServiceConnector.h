// Brings the daemon online and keeps it there. It combines whether the API host can be reached
// (the reachability monitor), whether an account token is stored (the settings), the sensor
// identification on the service and the push channel into one connector status, 0 to 8, where 8
// means online: the sensor is identified, the push channel is authenticated and the
// identification was confirmed while the channel is up. Every status change and every push
// payload goes to the delegate, the daemon controller. Failures retry with a growing delay; when
// the network comes back, the token changes or the push channel breaks, it starts over at once.
//
// Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/core/KVPushService.h"
#include "daemon/core/KVServiceReachabilityMonitor.h"
#include "daemon/core/SNSensorIdentificationService.h"
#include "foundation/settings/SNSensorDefaults.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/runloop/RunLoop.h"

enum SNServiceConnectorStatus : int {
  SNServiceConnectorStatusIdle = 0,
  SNServiceConnectorStatusSignedOut = 1,
  SNServiceConnectorStatusPushFailed = 2,
  SNServiceConnectorStatusIdentificationFailed = 3,
  SNServiceConnectorStatusUnreachable = 4,
  SNServiceConnectorStatusIdentifying = 5,
  SNServiceConnectorStatusStartingPush = 6,
  SNServiceConnectorStatusConfirmingIdentification = 7,
  SNServiceConnectorStatusOnline = 8,
};

class SNServiceConnector;

class SNServiceConnectorDelegate {
 public:
  virtual ~SNServiceConnectorDelegate() = default;
  virtual void serviceConnectorDidChangeStatus(SNServiceConnector*, int) {}
  virtual void serviceConnectorDidReceiveNotificationWithPayload(SNServiceConnector*,
                                                                 const nlohmann::json&) {}
};

// A hook called right before each sensor identification; it does nothing.
class SNDummyConnections {
 public:
  static void tryConnectToTollanServices() {}
};

class SNServiceConnector : public KVServiceReachabilityMonitorDelegate,
                           public SNSensorDefaultsObserver,
                           public SNSensorIdentificationServiceDelegate,
                           public KVPushServiceDelegate,
                           public std::enable_shared_from_this<SNServiceConnector> {
 public:
  // What the connector makes for each attempt; tests give fakes.
  class Environment {
   public:
    virtual ~Environment() = default;
    virtual std::unique_ptr<KVServiceReachabilityMonitor> makeReachabilityMonitor(
        const std::string& host,
        KVServiceReachabilityMonitorDelegate* delegate);
    virtual std::shared_ptr<SNSensorIdentificationService> makeIdentificationService(
        std::optional<std::string> token,
        SNSensorIdentificationServiceDelegate* delegate);
    virtual std::unique_ptr<KVPushService> makePushService(const std::string& clientID,
                                                           const std::string& credentials,
                                                           KVPushServiceDelegate* delegate);
  };

  explicit SNServiceConnector(std::shared_ptr<Environment> environment = nullptr);
  ~SNServiceConnector() override;

  // Virtual so that the daemon controller's tests can stand in for the link.
  virtual void start();
  virtual int status() const { return status_; }
  SNServiceConnectorDelegate* delegate() const { return delegate_; }
  void setDelegate(SNServiceConnectorDelegate* delegate) { delegate_ = delegate; }
  // The delay of the next scheduled attempt, in seconds.
  float nextAttemptDelay() const { return nextAttemptDelay_; }

  // KVServiceReachabilityMonitorDelegate
  void reachabilityMonitorReachabilityDidChange(KVServiceReachabilityMonitor*, bool) override;
  void reachabilityMonitorProxiesDidChange(KVServiceReachabilityMonitor*) override;
  // SNSensorDefaultsObserver
  void sensorDefaultsDidChangeValueForKey(SNSensorDefaults*, const std::string& key) override;
  // SNSensorIdentificationServiceDelegate
  void identificationServiceDidIdentifySensorWithError(SNSensorIdentificationService*,
                                                       int error) override;
  // KVPushServiceDelegate
  void pushServiceDidStart(KVPushService*) override;
  void pushServiceDidFailToStartWithError(KVPushService*, int error) override;
  void pushServiceWasInterrupted(KVPushService*) override;
  void pushServiceDidReceiveNotificationWithPayload(KVPushService*,
                                                    const nlohmann::json& payload) override;

 private:
  void _setStatus(int status);
  void _stopNetworkServices();
  void _stopNotificationService();
  void _resetAttemptDelay();
  void _cancelAttempts();
  void _scheduleNextAttempt();
  void _attemptConnection();
  void _reattempt();
  void _connect();
  void _startIdentification();
  void _startNotificationService();
  void _handleSensorIdentificationDidComplete();
  void _handleSleepOrPowerOff();
  std::optional<std::string> _token() const;
  int _sensorID() const;

  int status_ = SNServiceConnectorStatusIdle;
  std::unique_ptr<KVPushService> pushService_;
  std::shared_ptr<SNSensorIdentificationService> sensorIdentificationService_;
  std::unique_ptr<KVServiceReachabilityMonitor> serverReachabilityMonitor_;
  SNServiceConnectorDelegate* delegate_ = nullptr;
  float nextAttemptDelay_ = 0.5f;
  tollan::Timer nextAttemptTimer_;
  // The sensor ID in the client ID of the current push channel.
  int pushSensorID_ = -1;
  std::shared_ptr<Environment> environment_;
  tollan::ScopedObservation sleepObservation_;
  tollan::ScopedObservation settingsObservation_;
};
