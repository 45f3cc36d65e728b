/*
 * Runs the link as a state machine on status_, moved by callbacks from the reachability monitor,
 * the settings, the identification and the push service. Each attempt goes through _connect(),
 * which tears down the previous one and picks the first step from the stored token and sensor ID.
 * A started push channel leads to a second identification, and only its success gives the online
 * status. The steps share the sensor ID through the system settings: the identification stores it
 * there and _sensorID() reads it back. Failures arm one timer, while outside events go through
 * _reattempt(), which skips the wait.
 */
#include "daemon/core/SNServiceConnector.h"

#include <algorithm>
#include <cassert>

#include "daemon/core/SNPowerNotifications.h"
#include "foundation/http/KVHTTPRequest.h"
#include "foundation/logging/KVLog.h"
#include "platform/runloop/ReleaseSoon.h"

namespace {

// The waits run 0.5, 1, 2, 4 and so on to 64 s; the next doubling would give 128 and is cut to
// 120.
constexpr float kInitialDelay = 0.5f;
constexpr float kMaximumDelay = 120.0f;

}  // namespace

// ---- Environment ----------------------------------------------------------------------------

std::unique_ptr<KVServiceReachabilityMonitor>
SNServiceConnector::Environment::makeReachabilityMonitor(
    const std::string& host,
    KVServiceReachabilityMonitorDelegate* delegate) {
  return std::make_unique<KVServiceReachabilityMonitor>(host, delegate);
}

std::shared_ptr<SNSensorIdentificationService>
SNServiceConnector::Environment::makeIdentificationService(
    std::optional<std::string> token,
    SNSensorIdentificationServiceDelegate* delegate) {
  return std::make_shared<SNSensorIdentificationService>(std::move(token), delegate);
}

std::unique_ptr<KVPushService> SNServiceConnector::Environment::makePushService(
    const std::string& clientID,
    const std::string& credentials,
    KVPushServiceDelegate* delegate) {
  return std::make_unique<KVPushService>(clientID, credentials, delegate);
}

// ---- SNServiceConnector ---------------------------------------------------------------------

SNServiceConnector::SNServiceConnector(std::shared_ptr<Environment> environment)
    : environment_(environment ? std::move(environment) : std::make_shared<Environment>()) {}

SNServiceConnector::~SNServiceConnector() {
  // The observers and the timer hold a bare pointer to this object, so they end before the members
  // they would use are gone.
  settingsObservation_.reset();
  sleepObservation_.reset();
  _cancelAttempts();
  _stopNetworkServices();
}

void SNServiceConnector::start() {
  // Assigned directly, so the delegate hears nothing of the idle status. No attempt starts here
  // either: the first one comes from a reachability, proxy or token callback.
  status_ = SNServiceConnectorStatusIdle;
  serverReachabilityMonitor_ =
      environment_->makeReachabilityMonitor(KVHTTPRequest::baseURL(), this);
  serverReachabilityMonitor_->start();
  sleepObservation_ = tollan::NotificationCenter::defaultCenter().observe(
      SNPowerManagementSystemWillForceSleepNotification, nullptr,
      [this](const tollan::Notification&) { _handleSleepOrPowerOff(); });
  settingsObservation_ = SNSensorDefaults::systemDefaults().addObserver(this);
}

std::optional<std::string> SNServiceConnector::_token() const {
  nlohmann::json token = SNSensorDefaults::systemDefaults().valueForKey(SNUserDefaultsTokenKey);
  if (token.is_string())
    return token.get<std::string>();
  return std::nullopt;
}

int SNServiceConnector::_sensorID() const {
  nlohmann::json id =
      SNSensorDefaults::systemDefaults().valueForKey(SNUserDefaultsServerSensorIDKey);
  // A missing or non-numeric ID becomes -1, so callers test for less than 1, which also refuses a
  // stored 0.
  return id.is_number() ? id.get<int>() : -1;
}

void SNServiceConnector::_setStatus(int status) {
  if (status == status_)
    return;
  // Stored before the delegate is told, so a delegate that asks status() in its callback gets the
  // new value.
  status_ = status;
  KVLogTrace(TDConnector, "STATUS: %i", status);
  if (delegate_)
    delegate_->serviceConnectorDidChangeStatus(this, status);
}

void SNServiceConnector::_stopNotificationService() {
  if (!pushService_)
    return;
  KVLogInfo(TDConnector, "Stopping push service");
  pushService_->stop();
  // This can run inside a callback from the push service itself, so destroying it here would
  // return into a dead object.
  tollan::releaseSoon(std::move(pushService_));
}

void SNServiceConnector::_stopNetworkServices() {
  _stopNotificationService();
  if (sensorIdentificationService_) {
    // Dropping the reference is not enough: requests in flight can keep the service alive, and it
    // would still report to this connector.
    sensorIdentificationService_->stopRequest();
    sensorIdentificationService_.reset();
  }
}

void SNServiceConnector::_resetAttemptDelay() {
  KVLogTrace(TDConnector, "Resetting attemptDelay");
  nextAttemptDelay_ = kInitialDelay;
}

void SNServiceConnector::_cancelAttempts() {
  KVLogTrace(TDConnector, "Canceling connection attempts");
  nextAttemptTimer_.invalidate();
}

void SNServiceConnector::_scheduleNextAttempt() {
  // At most one attempt is ever pending. The timer takes the present delay before it is doubled: a
  // first failure waits 0.5 s and leaves 1 s for the next.
  _cancelAttempts();
  KVLogTrace(TDConnector, "Scheduling next connection attempt in %fs", nextAttemptDelay_);
  nextAttemptTimer_.start(tollan::seconds(nextAttemptDelay_), [this] { _attemptConnection(); });
  nextAttemptDelay_ = std::min(nextAttemptDelay_ * 2.0f, kMaximumDelay);
}

void SNServiceConnector::_attemptConnection() {
  // When _reattempt() comes here a retry may still be pending; left running, it would later tear
  // down the attempt that starts now.
  nextAttemptTimer_.invalidate();
  _connect();
}

void SNServiceConnector::_reattempt() {
  _resetAttemptDelay();
  _attemptConnection();
}

void SNServiceConnector::_connect() {
  KVLogTrace(TDConnector, "Attempting connection");
  // Even a working link is closed first. The assertions in the two start methods depend on both
  // services being gone.
  _stopNetworkServices();
  if (!_token()) {
    _setStatus(SNServiceConnectorStatusSignedOut);
    return;
  }
  // A stored ID skips this step: with 17 stored, the status goes straight to starting push, and
  // the ID is checked only by the confirmation.
  if (_sensorID() < 1) {
    _setStatus(SNServiceConnectorStatusIdentifying);
    _startIdentification();
    return;
  }
  _setStatus(SNServiceConnectorStatusStartingPush);
  _startNotificationService();
}

void SNServiceConnector::_startIdentification() {
  KVLogTrace(TDConnector, "Starting identification");
  // The caller sets the status beforehand, since the result handler tells a first identification
  // from a confirmation by it alone.
  assert(!sensorIdentificationService_ && "ID service should be nil at this point");
  SNDummyConnections::tryConnectToTollanServices();
  sensorIdentificationService_ = environment_->makeIdentificationService(_token(), this);
  sensorIdentificationService_->identifySensor();
}

void SNServiceConnector::_startNotificationService() {
  assert(!pushService_ && "Push service should not exist at this point!");
  _setStatus(SNServiceConnectorStatusStartingPush);
  KVLogInfo(TDConnector, "Starting push service");
  // Kept apart from the settings, where the confirming identification may store another ID while
  // this channel is open.
  pushSensorID_ = _sensorID();
  std::string clientID = "com.kelvane.tollan.sensor." + std::to_string(pushSensorID_);
  pushService_ = environment_->makePushService(clientID, _token().value_or(""), this);
  pushService_->start();
}

void SNServiceConnector::identificationServiceDidIdentifySensorWithError(
    SNSensorIdentificationService* service,
    int error) {
  // Drops a late report, such as one arriving after the token was removed or the host became
  // unreachable.
  if (status_ != SNServiceConnectorStatusIdentifying &&
      status_ != SNServiceConnectorStatusConfirmingIdentification)
    return;
  // The service is the caller here, so its release is put off. The member must be empty before the
  // next identification starts.
  if (service == sensorIdentificationService_.get())
    tollan::releaseSoon(std::move(sensorIdentificationService_));
  if (error != SNNetworkServiceErrorNone) {
    KVLogError(TDConnector, "Sensor identification error %i!", error);
    // A failed confirmation closes the open push channel too; the retry starts the whole link
    // again.
    _stopNetworkServices();
    _setStatus(SNServiceConnectorStatusIdentificationFailed);
    _scheduleNextAttempt();
    return;
  }
  _handleSensorIdentificationDidComplete();
}

void SNServiceConnector::_handleSensorIdentificationDidComplete() {
  int sensorID = _sensorID();
  if (sensorID < 1) {
    KVLogError(TDConnector, "Invalid sensor ID");
    _stopNetworkServices();
    _setStatus(SNServiceConnectorStatusIdentificationFailed);
    _scheduleNextAttempt();
    return;
  }
  KVLogInfo(TDConnector, "Sensor: %i", sensorID);
  if (status_ == SNServiceConnectorStatusIdentifying) {
    _setStatus(SNServiceConnectorStatusStartingPush);
    _startNotificationService();
  } else if (status_ == SNServiceConnectorStatusConfirmingIdentification) {
    // The open channel logged in as the sensor it was started for; a sensor ID that changed since
    // (another account's record) would leave it listening for the wrong sensor.
    if (sensorID != pushSensorID_) {
      KVLogInfo(TDConnector, "Sensor ID changed from %i to %i; starting over", pushSensorID_,
                sensorID);
      // Connects at once without resetting the delay. The new ID is already stored, so this goes
      // straight to a push channel for it.
      _connect();
      return;
    }
    _setStatus(SNServiceConnectorStatusOnline);
  }
}

void SNServiceConnector::pushServiceDidStart(KVPushService*) {
  // A repeated start report would otherwise begin another identification while one is running or
  // already done.
  if (status_ != SNServiceConnectorStatusStartingPush)
    return;
  KVLogInfo(TDConnector, "Push service did start successfully");
  _setStatus(SNServiceConnectorStatusConfirmingIdentification);
  _startIdentification();
}

void SNServiceConnector::pushServiceDidFailToStartWithError(KVPushService*, int error) {
  KVLogError(TDConnector, "Push service did fail to start (error %i)", error);
  _setStatus(SNServiceConnectorStatusPushFailed);
  _stopNetworkServices();
  _scheduleNextAttempt();
}

void SNServiceConnector::pushServiceWasInterrupted(KVPushService*) {
  KVLogError(TDConnector, "Push service was interrupted");
  // Set before reconnecting, so the delegate sees the loss even though the new attempt begins
  // within this same call.
  _setStatus(SNServiceConnectorStatusUnreachable);
  _stopNetworkServices();
  _reattempt();
}

void SNServiceConnector::pushServiceDidReceiveNotificationWithPayload(
    KVPushService*,
    const nlohmann::json& payload) {
  if (delegate_)
    delegate_->serviceConnectorDidReceiveNotificationWithPayload(this, payload);
}

void SNServiceConnector::reachabilityMonitorReachabilityDidChange(KVServiceReachabilityMonitor*,
                                                                  bool reachable) {
  KVLogTrace(TDConnector, "Reachable: %i", reachable ? 1 : 0);
  if (reachable) {
    _reattempt();
    return;
  }
  _setStatus(SNServiceConnectorStatusUnreachable);
  _stopNetworkServices();
  // No retry is wanted while the host is unreachable; the monitor's next reachable report starts
  // one.
  _cancelAttempts();
}

void SNServiceConnector::reachabilityMonitorProxiesDidChange(KVServiceReachabilityMonitor*) {
  _reattempt();
}

void SNServiceConnector::sensorDefaultsDidChangeValueForKey(SNSensorDefaults* defaults,
                                                            const std::string& key) {
  // Every settings change arrives here, including the sensor ID stored by the identification;
  // reacting to that would restart the link in the middle of an attempt.
  if (key != SNUserDefaultsTokenKey)
    return;
  if (defaults->valueForKey(SNUserDefaultsTokenKey).is_string()) {
    KVLogInfo(TDConnector, "Token changed");
    _reattempt();
    return;
  }
  _setStatus(SNServiceConnectorStatusSignedOut);
  _stopNetworkServices();
  _cancelAttempts();
}

void SNServiceConnector::_handleSleepOrPowerOff() {
  if (!pushService_)
    return;
  KVLogInfo(TDConnector, "Stopping push service due to power change");
  // The status stays as it was and no retry is armed. The monitor is told only if a channel was
  // open.
  pushService_->stopImmediately();
  tollan::releaseSoon(std::move(pushService_));
  KVServiceReachabilityMonitor::reportSuddenSystemSleep();
}
