#include "daemon/SNDaemonController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "daemon/core/KVPushService.h"
#include "daemon/core/SNDaemonServer.h"
#include "daemon/surveillance/SNPowerManagement.h"
#include "foundation/http/KVHTTPRequest.h"
#include "foundation/logging/KVLog.h"
#include "foundation/system/SNDaemonNotifications.h"
#include "platform/bus/Credentials.h"
#include "platform/plist/Plist.h"

namespace {

// The seconds between the platform's reference date (2001-01-01 UTC) and the Unix epoch.
constexpr double kReferenceDateOffset = 978307200.0;

int storedInt(const char* key, int fallback) {
  nlohmann::json v = SNSensorDefaults::systemDefaults().valueForKey(key);
  return v.is_number() ? v.get<int>() : fallback;
}

std::optional<std::string> storedString(const char* key) {
  nlohmann::json v = SNSensorDefaults::systemDefaults().valueForKey(key);
  if (v.is_string())
    return v.get<std::string>();
  return std::nullopt;
}

// The hand-over file's dictionary, read only when the file is what the set-up writes: a regular
// file, reached without following a link, owned by root or an administrator, readable and
// writable by its owner only. Anything else is not read. The file is removed either way.
nlohmann::json takeHandOverFile(const char* path) {
  nlohmann::json values = nlohmann::json::object();
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    struct stat st {};
    if (lstat(path, &st) == 0) {
      KVLogWarning(TDCtl, "Ignoring the installer hand-over file: it is not a regular file");
      unlink(path);
    }
    return values;
  }
  struct stat st {};
  bool trusted = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 &&
                 (st.st_uid == 0 || tollan::isRootOrAdmin(st.st_uid)) && st.st_size < (1 << 20);
  if (!trusted) {
    KVLogWarning(TDCtl,
                 "Ignoring the installer hand-over file: not a private file of an administrator");
  } else {
    std::string text;
    char buffer[8192];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<size_t>(n));
    auto parsed = tollan::plist::fromText(text);
    if (parsed && parsed->is_object())
      values = *parsed;
  }
  close(fd);
  unlink(path);
  return values;
}

}  // namespace

SNSensorDaemonStatus SNDaemonStatusForConnectorStatus(int connectorStatus) {
  switch (connectorStatus) {
    case SNServiceConnectorStatusIdle:
    case SNServiceConnectorStatusIdentifying:
    case SNServiceConnectorStatusStartingPush:
      return SNSensorDaemonStatusConnecting;
    case SNServiceConnectorStatusSignedOut:
      return SNSensorDaemonStatusSignedOut;
    case SNServiceConnectorStatusPushFailed:
      return SNSensorDaemonStatusPushFailed;
    case SNServiceConnectorStatusIdentificationFailed:
      return SNSensorDaemonStatusIdentificationFailed;
    case SNServiceConnectorStatusUnreachable:
      return SNSensorDaemonStatusOffline;
    case SNServiceConnectorStatusOnline:
      return SNSensorDaemonStatusConnected;
    default:
      return SNSensorDaemonStatusUnknown;
  }
}

std::unique_ptr<SNSurveillanceController>
SNDaemonController::Environment::makeSurveillanceController(
    int sensorID,
    std::optional<std::string> token,
    SNSurveillanceControllerDelegate* delegate) {
  return std::make_unique<SNSurveillanceController>(sensorID, std::move(token), delegate);
}

std::shared_ptr<SNStatusService> SNDaemonController::Environment::makeStatusService(
    std::optional<std::string> token,
    int sensorID,
    int alarmSystemID,
    SNStatusServiceDelegate* delegate) {
  return std::make_shared<SNStatusService>(std::move(token), sensorID, alarmSystemID, delegate);
}

std::shared_ptr<SNServiceConnector> SNDaemonController::Environment::makeServiceConnector() {
  // Forced sleep reaches the connector only once the process's power management has registered.
  SNPowerManagement::sharedPowerManagement();
  return std::make_shared<SNServiceConnector>();
}

void SNDaemonController::Environment::startDaemonServer() {
  SNDaemonServer::sharedServer().start();
}

SNDaemonController::SNDaemonController(std::shared_ptr<Environment> environment)
    : environment_(environment ? std::move(environment) : std::make_shared<Environment>()) {}

SNDaemonController::~SNDaemonController() {
  settingsObservation_.reset();
  resendObservation_.reset();
  if (serviceConnector_)
    serviceConnector_->setDelegate(nullptr);
  if (statusService_)
    statusService_->setDelegate(nullptr);
}

void SNDaemonController::start() {
  // A1: seed the generator the push channel draws its reconnect delays from.
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  srandom(static_cast<unsigned>(static_cast<int64_t>((now - kReferenceDateOffset) * 100.0)));
  // A2
  _applyInstallerGeneratedDefaults();
  // A3
  KVHTTPRequest::setBaseURL(KVServiceAPIHost());
  KVPushService::setHost(KVServicePushHost());
  // A4
  if (!surveillanceController_)
    surveillanceController_ = environment_->makeSurveillanceController(
        storedInt(SNUserDefaultsServerSensorIDKey, -1), storedString(SNUserDefaultsTokenKey), this);
  // A5
  settingsObservation_ = SNSensorDefaults::systemDefaults().addObserver(this);
  // A6
  environment_->startDaemonServer();
  // A7
  _setStatus(SNSensorDaemonStatusOffline);
  // A8
  resendObservation_ = tollan::BusConnection::system().observe(
      SNSensorDaemonStatusSendRequestNotification,
      [this](const tollan::DistributedNotification&) { _shouldResendStatus(); });
  // A9
  serviceConnector_ = environment_->makeServiceConnector();
  serviceConnector_->setDelegate(this);
  serviceConnector_->start();
}

void SNDaemonController::_applyInstallerGeneratedDefaults() {
  nlohmann::json values = takeHandOverFile(environment_->handOverPath().c_str());
  SNSensorDefaults& defaults = SNSensorDefaults::systemDefaults();
  if (values.contains("username") && values["username"].is_string())
    defaults.setValue(values["username"], SNUserDefaultsUsernameKey);
  if (!values.contains("token") || !values["token"].is_string())
    return;
  if (values["token"] == defaults.valueForKey(SNUserDefaultsTokenKey)) {
    defaults.setValue(values["token"], SNUserDefaultsTokenKey);
    return;
  }
  // Another account's token: the stored IDs belong to the old account's records, and its push
  // login would be refused for ever. Without them the sensor is identified afresh.
  defaults.setValuesForKeys({{SNUserDefaultsTokenKey, values["token"]},
                             {SNUserDefaultsServerSensorIDKey, nullptr},
                             {SNUserDefaultsServerAlarmSystemIDKey, nullptr}});
}

int SNDaemonController::_connectorStatus() const {
  return serviceConnector_ ? serviceConnector_->status() : SNServiceConnectorStatusIdle;
}

void SNDaemonController::_setStatus(SNSensorDaemonStatus status) {
  status_ = status;
  _notifySensorComponentsOfNewStatus();
}

void SNDaemonController::_notifySensorComponentsOfNewStatus() {
  KVLogTrace(TDCtl, "Sending daemon status to other components");
  tollan::BusConnection::system().postNotification(
      SNSensorDaemonStatusDidChangeNotification,
      {{SNSensorDaemonStatusKey, status_},
       {SNServerSensorStatusKey, SNStatusService::lastKnownStatus()}});
}

void SNDaemonController::_shouldResendStatus() {
  _notifySensorComponentsOfNewStatus();
}

void SNDaemonController::serviceConnectorDidChangeStatus(SNServiceConnector*, int status) {
  _setStatus(SNDaemonStatusForConnectorStatus(status));
  if (status == SNServiceConnectorStatusOnline) {
    bool existed = statusService_ != nullptr;
    _startSensorStatusService();
    // A status fetched before the connector came online was thrown away (step D2): ask again, so
    // an armed alarm is not left unwatched.
    if (existed)
      statusService_->requestSensorStatus();
  } else {
    _stopSensorStatusService();
  }
}

void SNDaemonController::_startSensorStatusService() {
  if (statusService_)
    return;
  KVLogTrace(TDCtl, "Starting status service");
  statusService_ = environment_->makeStatusService(
      storedString(SNUserDefaultsTokenKey), storedInt(SNUserDefaultsServerSensorIDKey, -1),
      storedInt(SNUserDefaultsServerAlarmSystemIDKey, -1), this);
  statusService_->requestSensorStatus();
}

void SNDaemonController::_stopSensorStatusService() {
  if (!statusService_)
    return;
  KVLogTrace(TDCtl, "Stopping status service");
  statusService_->ownerDidRelease();
  statusService_.reset();
}

void SNDaemonController::serviceConnectorDidReceiveNotificationWithPayload(
    SNServiceConnector*,
    const nlohmann::json& payload) {
  if (!payload.is_object())
    return;
  auto action = payload.find("action");
  if (action == payload.end() || !action->is_string())
    return;
  if (*action == "update") {
    KVLogTrace(TDCtl, "Updating sensor status");
    if (statusService_)
      statusService_->requestSensorStatus();
    else
      _startSensorStatusService();
  } else if (*action == "create_image") {
    KVLogDebug(TDCtl, "Taking image on demand");
    auto info = payload.find("info");
    surveillanceController_->generateLiveImageWithInfo(info != payload.end() ? *info
                                                                             : nlohmann::json());
  }
}

void SNDaemonController::statusServiceDidReceiveSensorName(SNStatusService* service,
                                                           const std::optional<std::string>& name) {
  // Like its status, a replaced service's name is an old link's word.
  if (service != statusService_.get()) {
    KVLogDebug(TDCtl, "Ignoring a sensor name from a status service no longer in use");
    return;
  }
  std::optional<std::string> stored = storedString(SNUserDefaultsSensorNameKey);
  if (!name && !stored)
    return;
  if (name == stored)
    return;
  KVLogInfo(TDCtl, "Received updated sensor name \"%s\"", name.value_or("").c_str());
  SNSensorDefaults::systemDefaults().setValue(name ? nlohmann::json(*name) : nlohmann::json(),
                                              SNUserDefaultsSensorNameKey);
}

void SNDaemonController::statusServiceDidNoticeSensorDeletion(SNStatusService* service) {
  // A report of a service that has been replaced no longer speaks for this sensor.
  if (service != statusService_.get())
    return;
  KVLogInfo(TDCtl, "Sensor has been removed from server -- signing out");
  // The IDs go with the account: left behind, they would be taken for the next account's sensor.
  SNSensorDefaults::systemDefaults().setValuesForKeys(
      {{SNUserDefaultsTokenKey, nullptr},
       {SNUserDefaultsUsernameKey, nullptr},
       {SNUserDefaultsServerSensorIDKey, nullptr},
       {SNUserDefaultsServerAlarmSystemIDKey, nullptr}});
}

void SNDaemonController::statusServiceDidFailToReceiveStatusWithError(SNStatusService* service,
                                                                      int) {
  KVLogError(TDCtl, "Failed to receive sensor status -- retrying in 30s");
  service->requestSensorStatusAfterDelay(30.0);
}

void SNDaemonController::statusServiceDidReceiveStatus(SNStatusService* service, bool on) {
  // A replaced service (an old link, perhaps an old account's token) must not arm or disarm.
  if (service != statusService_.get()) {
    KVLogDebug(TDCtl, "Ignoring a status from a status service no longer in use");
    return;
  }
  _notifySensorComponentsOfNewStatus();
  if (_connectorStatus() != SNServiceConnectorStatusOnline) {
    KVLogError(TDCtl, "Did receive status: %s, but no push service available -> ignoring",
               on ? "ON" : "OFF");
    _stopSurveillance();
    return;
  }
  if (surveillanceController_->isInSurveillance() == on) {
    if (statusService_)
      statusService_->confirmSensorActive(on);
    return;
  }
  KVLogTrace(TDCtl, "Did receive status: %s%s", on ? "ON" : "OFF", " (will change)");
  if (on)
    _startSurveillance();
  else
    _stopSurveillance();
}

void SNDaemonController::statusServiceDidConfirmSensorActiveWithError(SNStatusService*, int error) {
  if (error != SNNetworkServiceErrorNone)
    KVLogError(TDCtl, "Failed to confirm sensor activation");
}

void SNDaemonController::statusServiceDidRequestAlarmSystemActivationWithError(SNStatusService*,
                                                                               int error) {
  if (error != SNNetworkServiceErrorNone)
    KVLogError(TDCtl, "Failed to request alarm system activation");
}

void SNDaemonController::_startSurveillance() {
  surveillanceController_->startSurveillanceImmediately();
}

void SNDaemonController::_stopSurveillance() {
  surveillanceController_->stopSurveillance();
}

bool SNDaemonController::surveillanceControllerIsAllowedToStartSurveillance(
    SNSurveillanceController*) {
  return _connectorStatus() == SNServiceConnectorStatusOnline;
}

void SNDaemonController::surveillanceControllerDidStartSurveillanceDueToSensorAction(
    SNSurveillanceController* controller,
    bool dueToSensorAction) {
  if (!statusService_)
    return;
  statusService_->setNumberOfCameras(controller->numberOfCameras());
  if (dueToSensorAction)
    statusService_->requestAlarmSystemActivation(true);
  else
    statusService_->confirmSensorActive(true);
}

void SNDaemonController::
    surveillanceControllerDidStopSurveillanceDueToSensorActionWantsAlarmDeactivation(
        SNSurveillanceController*,
        bool dueToSensorAction,
        bool wantsAlarmDeactivation) {
  if (!statusService_)
    return;
  if (dueToSensorAction && wantsAlarmDeactivation)
    statusService_->requestAlarmSystemActivation(false);
  else
    statusService_->confirmSensorActive(false);
}

void SNDaemonController::surveillanceControllerDidCancelSurveillance(SNSurveillanceController*) {
  _stopSurveillance();
  if (statusService_)
    statusService_->requestAlarmSystemActivation(false);
}

void SNDaemonController::sensorDefaultsDidChangeValueForKey(SNSensorDefaults*,
                                                            const std::string& key) {
  if (key != SNUserDefaultsServerSensorIDKey)
    return;
  surveillanceController_->setSensorID(storedInt(SNUserDefaultsServerSensorIDKey, -1));
}
