#include "foundation/account/SNSensorRegistration.h"

#include "foundation/account/SNAccountAnswers.h"
#include "foundation/logging/KVLog.h"
#include "foundation/system/SNHardwareInfo.h"

using tollan::account::answerShape;
using tollan::account::int32Value;
using tollan::account::textMember;

namespace {

constexpr const char* kTakenByOtherAccount = "Ethernet has already been taken";

}  // namespace

std::shared_ptr<SNSensorRegistration> SNSensorRegistration::create(SNHardwareInfo* hardwareInfo) {
  return std::make_shared<SNSensorRegistration>(Private{}, hardwareInfo);
}

SNSensorRegistration::SNSensorRegistration(Private, SNHardwareInfo* hardwareInfo)
    : hardwareInfo_(hardwareInfo ? hardwareInfo : &SNHardwareInfo::defaultInfo()) {}

void SNSensorRegistration::registerSensorWithToken(const std::string& token) {
  if (inProgress_)
    return;
  inProgress_ = true;
  alarmSystemID_ = -1;
  sensorID_ = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    token_ = token;
  }
  // Without an identity no record of this computer can be found or created; asking the service
  // would only lead to a record that matches nothing.
  std::optional<std::string> identity = hardwareInfo_->macAddress();
  if (!identity) {
    KVLogError(PPSensorRegistration, "No sensor identity found, cannot register");
    auto self = shared_from_this();  // the delegate may let go of us
    _fail(SNSensorRegistrationErrorRequestFailed);
    return;
  }
  identity_ = *identity;

  auto request = KVHTTPRequest::GETRequestWithPath("alarm_systems.json", shared_from_this());
  KVHTTPRequest* raw = request.get();
  request->startWithCompletionHandler(
      [self = shared_from_this(), raw](int result) { self->_alarmSystemsDidFinish(*raw, result); },
      [raw] { return raw->responseArray().is_array(); });
}

void SNSensorRegistration::_alarmSystemsDidFinish(KVHTTPRequest& request, int result) {
  if (result == KVHTTPRequestErrorInvalidOutput) {
    KVLogError(PPSensorRegistration, "Invalid response while retrieving alarm system ID (%s)",
               answerShape(request.responseData()).c_str());
    return _fail(SNSensorRegistrationErrorInvalidResponse);
  }
  if (result != KVHTTPRequestErrorNone) {
    KVLogError(PPSensorRegistration, "Error getting alarm system ID: %i", result);
    return _fail(SNSensorRegistrationErrorRequestFailed);
  }

  nlohmann::json systems = request.responseArray();
  std::optional<int> systemID;
  if (systems.size() == 1 && systems[0].is_object() && systems[0].contains("id"))
    systemID = int32Value(systems[0]["id"]);
  if (!systemID) {
    KVLogError(PPSensorRegistration, "Should have exactly one alarm system! (%s)",
               answerShape(request.responseData()).c_str());
    return _fail(SNSensorRegistrationErrorNoSingleAlarmSystem);
  }
  alarmSystemID_ = *systemID;
  KVLogInfo(PPSensorRegistration, "Alarm system ID found (%i)", alarmSystemID_);

  const nlohmann::json& system = systems[0];
  auto sensors = system.find("sensors");
  if (sensors != system.end() && sensors->is_array()) {
    for (const nlohmann::json& sensor : *sensors) {
      if (textMember(sensor, "ethernet_id") != identity_)
        continue;
      auto location = sensor.find("location");
      if (location == sensor.end() || !(location->is_string() || location->is_null()))
        continue;
      // This computer's record. One without a usable ID cannot be adopted: every later request
      // about the sensor names it by that ID.
      auto id = sensor.find("id");
      sensorID_ = id != sensor.end() ? int32Value(*id).value_or(-1) : -1;
      sensorName_ = location->is_string() ? location->get<std::string>() : std::string();
      KVLogInfo(PPSensorRegistration,
                "Retrieved existing sensor name \"%s\" (ID %i), stopping registration",
                sensorName_.c_str(), sensorID_);
      if (sensorID_ <= 0) {
        sensorID_ = -1;
        return _fail(SNSensorRegistrationErrorInvalidResponse);
      }
      return _complete();
    }
  }

  if (sensorName_.empty()) {
    KVLogInfo(PPSensorRegistration, "No existing sensor name, asking the user to supply one");
    inProgress_ = false;
    if (delegate_)
      delegate_->sensorRegistrationNeedsSensorName(*this);
    return;
  }
  _registerSensor();
}

void SNSensorRegistration::_registerSensor() {
  KVLogInfo(PPSensorRegistration, "Registering: %s", identity_.c_str());
  nlohmann::json body = {{"sensor",
                          {{"location", sensorName_},
                           {"model", hardwareInfo_->modelName()},
                           {"ethernet_id", identity_},
                           {"alarm_system_id", alarmSystemID_},
                           {"status", 0}}}};
  auto request = KVHTTPRequest::POSTRequestWithDictionary(body, "sensors.json", shared_from_this());
  KVHTTPRequest* raw = request.get();
  request->startWithCompletionHandler(
      [self = shared_from_this(), raw](int result) { self->_registrationDidFinish(*raw, result); },
      [raw] { return raw->responseDictionary().is_object(); });
}

void SNSensorRegistration::_registrationDidFinish(KVHTTPRequest& request, int result) {
  if (result != KVHTTPRequestErrorNone) {
    KVLogError(PPSensorRegistration, "Error registering sensor: %i", result);
    return _fail(SNSensorRegistrationErrorRequestFailed);
  }
  nlohmann::json answer = request.responseDictionary();
  auto messages = answer.find("result");
  if (messages != answer.end() && messages->is_array()) {
    for (const nlohmann::json& message : *messages) {
      if (message.is_string() && message.get<std::string>() == kTakenByOtherAccount) {
        KVLogError(PPSensorRegistration, "Error registering sensor: exists in different account");
        return _fail(SNSensorRegistrationErrorSensorInOtherAccount);
      }
    }
  }
  auto id = answer.find("id");
  sensorID_ = id != answer.end() ? int32Value(*id).value_or(0) : 0;
  KVLogInfo(PPSensorRegistration, "Got ID: %i", sensorID_);
  if (sensorID_ > 0)
    return _complete();
  _fail(SNSensorRegistrationErrorInvalidResponse);
}

void SNSensorRegistration::_complete() {
  inProgress_ = false;
  if (delegate_)
    delegate_->sensorRegistrationDidComplete(*this);
}

void SNSensorRegistration::_fail(int error) {
  inProgress_ = false;
  if (delegate_)
    delegate_->sensorRegistrationDidFailWithError(*this, error);
}

void SNSensorRegistration::authenticateRequest(KVHTTPRequest& request) {
  std::string token;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    token = token_;
  }
  request.addQueryParameter("token", token);
}
