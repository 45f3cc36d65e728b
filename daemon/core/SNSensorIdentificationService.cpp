#include "daemon/core/SNSensorIdentificationService.h"

#include <cstdint>
#include <limits>

#include "daemon/core/KVServiceReachabilityMonitor.h"
#include "foundation/logging/KVLog.h"
#include "foundation/settings/SNSensorDefaults.h"

namespace {
// An ID from the record: present only when it is a JSON integer that an int holds; anything else
// (a number out of range, a fraction, text) counts as no usable ID rather than being narrowed
// into some other sensor's ID. A JSON null or a missing key is no ID at all.
enum class IDState { Missing, Invalid, Valid };
IDState integerValue(const nlohmann::json& record, const char* key, int* value) {
  auto it = record.find(key);
  if (it == record.end() || SNIsNull(*it))
    return IDState::Missing;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int>::max()))
      return IDState::Invalid;
    *value = static_cast<int>(v);
    return IDState::Valid;
  }
  if (it->is_number_integer()) {
    auto v = it->get<int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
      return IDState::Invalid;
    *value = static_cast<int>(v);
    return IDState::Valid;
  }
  return IDState::Invalid;
}
}  // namespace

SNSensorIdentificationService::SNSensorIdentificationService(
    std::optional<std::string> token,
    SNSensorIdentificationServiceDelegate* delegate)
    : SNAuthenticatedNetworkService(std::move(token)), delegate_(delegate) {}

void SNSensorIdentificationService::stopRequest() {
  // Whoever stopped us may already have started over with another account: nothing more may be
  // sent or stored on this one's behalf.
  delegate_ = nullptr;
  stopped_ = true;
  _cancelRequestsInProgress();
}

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
    if (!self->stopped_)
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
        if (self->stopped_)
          return;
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
        KVLogError(TDSensorIDSvc,
                   "Error getting sensor ID: couldn't parse response %s, retrying...",
                   request ? request->responseLogText().c_str() : "");
        return false;
      });
}

void SNSensorIdentificationService::_didReceiveAlarmSystems(const nlohmann::json& alarmSystems) {
  nlohmann::json record = _sensorDictionaryFromAlarmSystemsArray(alarmSystems);
  int sensorID = -1;
  IDState sensorState =
      record.is_object() ? integerValue(record, "id", &sensorID) : IDState::Missing;
  if (sensorState == IDState::Missing) {
    KVLogError(TDSensorIDSvc,
               "Error getting sensor ID: not registered on server! (waiting for sign out/in)");
    _report(SNNetworkServiceErrorInvalidData);
    return;
  }
  if (sensorState == IDState::Valid)
    sensorID_ = sensorID;
  int alarmSystemID = -1;
  IDState alarmSystemState = integerValue(record, "alarm_system_id", &alarmSystemID);
  if (alarmSystemState == IDState::Missing) {
    KVLogError(TDSensorIDSvc,
               "Error getting alarm system ID: not registered on server (waiting for sign out/in)");
    _report(SNNetworkServiceErrorInvalidData);
    return;
  }
  if (sensorState != IDState::Valid || alarmSystemState != IDState::Valid || sensorID <= 0 ||
      alarmSystemID <= 0) {
    _report(SNNetworkServiceErrorInvalidData);
    return;
  }
  alarmSystemID_ = alarmSystemID;
  SNSensorDefaults& defaults = SNSensorDefaults::systemDefaults();
  defaults.setValue(sensorID_, SNUserDefaultsServerSensorIDKey);
  defaults.setValue(alarmSystemID_, SNUserDefaultsServerAlarmSystemIDKey);

  nlohmann::json body = {{"sensor", {{"software_version", SNSensorSoftwareVersion}}}};
  auto version = KVHTTPRequest::PUTRequestWithDictionary(
      body, "sensors/" + std::to_string(sensorID_) + ".json", credentials());
  version->start();
  _report(SNNetworkServiceErrorNone);
}
