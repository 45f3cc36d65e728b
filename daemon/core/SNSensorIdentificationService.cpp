#include "daemon/core/SNSensorIdentificationService.h"

#include "daemon/core/KVServiceReachabilityMonitor.h"
#include "foundation/logging/KVLog.h"
#include "foundation/settings/SNSensorDefaults.h"

namespace {
// An integer ID from a JSON value, or nothing when it is missing, null or not a number.
std::optional<int> integerValue(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || SNIsNull(*it))
    return std::nullopt;
  if (it->is_number())
    return it->get<int>();
  if (it->is_boolean())
    return it->get<bool>() ? 1 : 0;
  if (it->is_string()) {
    try {
      return std::stoi(it->get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}
}  // namespace

SNSensorIdentificationService::SNSensorIdentificationService(
    std::optional<std::string> token, SNSensorIdentificationServiceDelegate* delegate)
    : SNAuthenticatedNetworkService(std::move(token)), delegate_(delegate) {}

void SNSensorIdentificationService::_report(int error) {
  if (delegate_)
    delegate_->identificationServiceDidIdentifySensorWithError(this, error);
}

void SNSensorIdentificationService::identifySensor() {
  if (!token_) {
    KVLogError(TDSensorIDSvc, "No token present -- aborting sensor identification");
    _report(SNNetworkServiceErrorFailed);
    return;
  }
  KVLogTrace(TDSensorIDSvc, "Terminating URL session...");
  auto self = std::static_pointer_cast<SNSensorIdentificationService>(shared_from_this());
  auto logout = KVHTTPRequest::GETRequestWithPath("logout", credentials());
  _addRequest(logout);
  std::weak_ptr<KVHTTPRequest> weakLogout = logout;
  logout->startWithCompletionHandler([self, weakLogout](int error) {
    if (auto request = weakLogout.lock())
      self->_removeRequest(request);
    if (error != KVHTTPRequestErrorNone)
      KVLogDebug(TDSensorIDSvc, "URL session termination failed: %i", error);
    self->_listAlarmSystems();
  });
}

void SNSensorIdentificationService::_listAlarmSystems() {
  KVLogTrace(TDSensorIDSvc, "Identifying sensor...");
  auto self = std::static_pointer_cast<SNSensorIdentificationService>(shared_from_this());
  auto request = KVHTTPRequest::GETRequestWithPath("alarm_systems.json", credentials());
  _addRequest(request);
  std::weak_ptr<KVHTTPRequest> weak = request;
  request->startWithCompletionHandler(
      [self, weak](int error) {
        auto request = weak.lock();
        if (request)
          self->_removeRequest(request);
        if (error != KVHTTPRequestErrorNone) {
          KVLogError(TDSensorIDSvc, "Error getting sensor ID: %i; failing", error);
          self->_report(_errorFromRequestError(error));
          return;
        }
        KVServiceReachabilityMonitor::reportNetworkActivity();
        self->_didReceiveAlarmSystems(request ? request->responseArray() : nlohmann::json());
      },
      [weak] {
        auto request = weak.lock();
        if (request && request->responseArray().is_array())
          return true;
        KVLogError(TDSensorIDSvc, "Error getting sensor ID: couldn't parse response %s, retrying...",
                   request ? request->responseString().c_str() : "");
        return false;
      });
}

void SNSensorIdentificationService::_didReceiveAlarmSystems(const nlohmann::json& alarmSystems) {
  nlohmann::json record = _sensorDictionaryFromAlarmSystemsArray(alarmSystems);
  std::optional<int> sensorID = record.is_object() ? integerValue(record, "id") : std::nullopt;
  if (!sensorID) {
    KVLogError(TDSensorIDSvc,
               "Error getting sensor ID: not registered on server! (waiting for sign out/in)");
    _report(SNNetworkServiceErrorInvalidData);
    return;
  }
  sensorID_ = *sensorID;
  std::optional<int> alarmSystemID = integerValue(record, "alarm_system_id");
  if (!alarmSystemID) {
    KVLogError(TDSensorIDSvc,
               "Error getting alarm system ID: not registered on server (waiting for sign out/in)");
    _report(SNNetworkServiceErrorInvalidData);
    return;
  }
  alarmSystemID_ = *alarmSystemID;
  if (sensorID_ <= 0 || alarmSystemID_ <= 0) {
    _report(SNNetworkServiceErrorInvalidData);
    return;
  }
  SNSensorDefaults& defaults = SNSensorDefaults::systemDefaults();
  defaults.setValue(sensorID_, SNUserDefaultsServerSensorIDKey);
  defaults.setValue(alarmSystemID_, SNUserDefaultsServerAlarmSystemIDKey);

  nlohmann::json body = {{"sensor", {{"software_version", SNSensorSoftwareVersion}}}};
  auto version = KVHTTPRequest::PUTRequestWithDictionary(
      body, "sensors/" + std::to_string(sensorID_) + ".json", credentials());
  version->start();
  _report(SNNetworkServiceErrorNone);
}
