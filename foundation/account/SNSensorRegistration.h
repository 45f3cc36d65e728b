// Registers this computer as a sensor of the account's alarm system: finds the account's one
// alarm system, adopts this computer's existing sensor record (matched by its sensor identity,
// "ethernet_id") or creates one under the name the caller gives. The pane and the set-up drive it
// after signing in and hear back once per start, on the main thread.
//
//   registration->setDelegate(this);
//   registration->registerSensorWithToken(token);
//   // sensorRegistrationNeedsSensorName(): ask the user, then
//   registration->setSensorName(name);
//   registration->registerSensorWithToken(token);  // fetches the list again
//
// Alarm-systems list ("alarm_systems.json"): an array with one object per alarm system, {"id",
// "switch_status", "sensors": [{"id", "alarm_system_id", "ethernet_id", "location", "status",
// "excluded"}]}. A value of another JSON type than expected counts as missing, except that a null
// "location" still marks this computer's record as found (without a name).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/http/KVHTTPRequest.h"

class SNHardwareInfo;

// Why a registration failed.
enum : int {
  // A request could not be completed, or this computer has no sensor identity.
  SNSensorRegistrationErrorRequestFailed = 0,
  // The alarm-systems list was not a JSON array, or the new record's "id" was not above 0.
  SNSensorRegistrationErrorInvalidResponse = 1,
  // This computer's identity is registered in another account.
  SNSensorRegistrationErrorSensorInOtherAccount = 2,
  // The account does not have exactly one alarm system with an "id".
  SNSensorRegistrationErrorNoSingleAlarmSystem = 3,
};

class SNSensorRegistration;

class SNSensorRegistrationDelegate {
 public:
  virtual ~SNSensorRegistrationDelegate() = default;
  virtual void sensorRegistrationDidComplete(SNSensorRegistration& registration) {
    (void)registration;
  }
  // No record of this computer exists and no name was given.
  virtual void sensorRegistrationNeedsSensorName(SNSensorRegistration& registration) {
    (void)registration;
  }
  virtual void sensorRegistrationDidFailWithError(SNSensorRegistration& registration, int error) {
    (void)registration, (void)error;
  }
};

class SNSensorRegistration : public KVHTTPCredentialHolder,
                             public std::enable_shared_from_this<SNSensorRegistration> {
  struct Private {};

 public:
  // `hardwareInfo` answers this computer's identity and model; the process's own by default.
  static std::shared_ptr<SNSensorRegistration> create(SNHardwareInfo* hardwareInfo = nullptr);
  SNSensorRegistration(Private, SNHardwareInfo* hardwareInfo);

  // Main thread. Starts a registration; ignored while one is in progress.
  void registerSensorWithToken(const std::string& token);

  // The name for a new record; after completion, the record's name (empty: none).
  void setSensorName(const std::string& name) { sensorName_ = name; }
  const std::string& sensorName() const { return sensorName_; }
  // After completion, the record's ID; -1 from the start of a registration until one is known.
  int sensorID() const { return sensorID_; }

  void setDelegate(SNSensorRegistrationDelegate* delegate) { delegate_ = delegate; }
  SNSensorRegistrationDelegate* delegate() const { return delegate_; }

  // Adds the "token" query parameter. Any thread.
  void authenticateRequest(KVHTTPRequest& request) override;

 private:
  void _alarmSystemsDidFinish(KVHTTPRequest& request, int result);
  void _registerSensor();
  void _registrationDidFinish(KVHTTPRequest& request, int result);
  void _complete();
  void _fail(int error);

  SNSensorRegistrationDelegate* delegate_ = nullptr;
  SNHardwareInfo* hardwareInfo_;
  bool inProgress_ = false;
  std::string sensorName_;
  std::string identity_;
  int alarmSystemID_ = -1;
  int sensorID_ = -1;
  // Read by the request workers through authenticateRequest().
  mutable std::mutex mutex_;
  std::string token_;
};
