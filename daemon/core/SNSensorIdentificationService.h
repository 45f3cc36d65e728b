// Finds this computer's sensor on the service whenever the link is (re)established: ends the
// account's web session, looks this computer up in the alarm-systems list by its hardware address,
// stores the sensor and alarm-system IDs in the system settings and reports the daemon's version.
// The service connector makes one per identification and calls identifySensor() once.
#pragma once

#include "daemon/core/SNAuthenticatedNetworkService.h"

class SNSensorIdentificationService;

class SNSensorIdentificationServiceDelegate {
 public:
  virtual ~SNSensorIdentificationServiceDelegate() = default;
  // Once per identification; 0 when both IDs were found and stored.
  virtual void identificationServiceDidIdentifySensorWithError(SNSensorIdentificationService*,
                                                              int) {}
};

inline constexpr const char* SNSensorSoftwareVersion = "2.1.1";

class SNSensorIdentificationService : public SNAuthenticatedNetworkService {
 public:
  SNSensorIdentificationService(std::optional<std::string> token,
                                SNSensorIdentificationServiceDelegate* delegate);

  virtual void identifySensor();
  // Reports nothing more, sends nothing more and stores nothing: requests in flight are cancelled.
  void stopRequest();
  SNSensorIdentificationServiceDelegate* delegate() const { return delegate_; }

  int sensorID() const { return sensorID_; }
  int alarmSystemID() const { return alarmSystemID_; }

 private:
  void _listAlarmSystems();
  void _didReceiveAlarmSystems(const nlohmann::json& alarmSystems);
  void _report(int error);

  SNSensorIdentificationServiceDelegate* delegate_;
  int sensorID_ = -1;
  int alarmSystemID_ = -1;
  bool stopped_ = false;
};
