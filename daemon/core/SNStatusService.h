// The daemon controller's channel for this sensor's alarm state: fetches the alarm-systems list
// and derives whether surveillance should run, the sensor's name and whether the sensor was
// deleted; arms or disarms the alarm system, confirms surveillance starts and stops, and reports
// the number of cameras. Keeps the process's last known sensor status.
#pragma once

#include <memory>

#include "daemon/core/SNAuthenticatedNetworkService.h"
#include "platform/runloop/DelayedCalls.h"
#include "platform/runloop/RunLoop.h"

class SNStatusService;

class SNStatusServiceDelegate {
 public:
  virtual ~SNStatusServiceDelegate() = default;
  virtual void statusServiceDidReceiveSensorName(SNStatusService*,
                                                 const std::optional<std::string>&) {}
  virtual void statusServiceDidNoticeSensorDeletion(SNStatusService*) {}
  virtual void statusServiceDidFailToReceiveStatusWithError(SNStatusService*, int) {}
  virtual void statusServiceDidReceiveStatus(SNStatusService*, bool) {}
  virtual void statusServiceDidConfirmSensorActiveWithError(SNStatusService*, int) {}
  virtual void statusServiceDidRequestAlarmSystemActivationWithError(SNStatusService*, int) {}
};

class SNStatusService : public SNSensorSpecificNetworkService {
 public:
  SNStatusService(std::optional<std::string> token,
                  int sensorID,
                  int alarmSystemID,
                  SNStatusServiceDelegate* delegate);
  ~SNStatusService() override;

  // -2147483648 until a status was received.
  static int lastKnownStatus();

  // Virtual so that the daemon controller's tests can record what it asks.
  virtual void requestSensorStatus();
  virtual void requestAlarmSystemActivation(bool activate);
  virtual void confirmSensorActive(bool active);
  virtual void setNumberOfCameras(int numberOfCameras);

  // Runs requestSensorStatus() once after `delay`, on this service even if its owner lets it go
  // in the meantime. At most one such retry is pending per service: asking again while one is
  // pending adds none, so repeated failures never start parallel polling chains. A service whose
  // owner has let it go (ownerDidRelease()) schedules nothing more, so released services do not
  // keep polling for ever.
  void requestSensorStatusAfterDelay(double delay);
  bool isRetryPending() const { return retryPending_; }
  void ownerDidRelease();

  void setDelegate(SNStatusServiceDelegate* delegate) { delegate_ = delegate; }
  std::string description() const override;

 private:
  void _sensorStatusRequestDidFinishWithInfo(const nlohmann::json& alarmSystems);
  void _postRequest(const std::string& path, std::function<void(int)> done);

  SNStatusServiceDelegate* delegate_;
  std::shared_ptr<KVHTTPRequest> currentSensorStatusRequest_;
  int alarmSystemID_;
  int numberOfCameras_ = 0;
  bool ownerReleased_ = false;
  bool retryPending_ = false;
  tollan::DelayedCalls retries_;
};
