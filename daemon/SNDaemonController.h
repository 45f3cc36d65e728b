// The daemon's top object. It starts the daemon up in a fixed order, owns the service connector,
// the sensor status service and the surveillance controller, and turns the events of each into
// actions on the others: connector status changes become the daemon status broadcast to every
// process, push payloads ask for a fresh sensor status or a live image, the sensor status arms or
// disarms surveillance or is confirmed back, and surveillance starts and stops are reported to the
// service. Main thread only; lives as long as the process.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/core/SNServiceConnector.h"
#include "daemon/core/SNStatusService.h"
#include "daemon/surveillance/SNSurveillanceController.h"
#include "foundation/settings/SNInstallerHandOver.h"
#include "foundation/settings/SNSensorDefaults.h"
#include "foundation/system/SNDaemonNotifications.h"
#include "platform/bus/BusConnection.h"

// The daemon status for a connector status.
SNSensorDaemonStatus SNDaemonStatusForConnectorStatus(int connectorStatus);

class SNDaemonController : public SNSensorDefaultsObserver,
                           public SNStatusServiceDelegate,
                           public SNSurveillanceControllerDelegate,
                           public SNServiceConnectorDelegate {
 public:
  // What the controller creates and where it finds the hand-over file; tests give fakes.
  class Environment {
   public:
    virtual ~Environment() = default;
    virtual std::unique_ptr<SNSurveillanceController> makeSurveillanceController(
        int sensorID,
        std::optional<std::string> token,
        SNSurveillanceControllerDelegate* delegate);
    virtual std::shared_ptr<SNStatusService> makeStatusService(std::optional<std::string> token,
                                                               int sensorID,
                                                               int alarmSystemID,
                                                               SNStatusServiceDelegate* delegate);
    virtual std::shared_ptr<SNServiceConnector> makeServiceConnector();
    virtual void startDaemonServer();
    virtual std::string handOverPath() const { return SNInstallerHandOverPath; }
  };

  explicit SNDaemonController(std::shared_ptr<Environment> environment = nullptr);
  ~SNDaemonController() override;

  void start();
  SNSensorDaemonStatus status() const { return status_; }

  // SNServiceConnectorDelegate
  void serviceConnectorDidChangeStatus(SNServiceConnector*, int status) override;
  void serviceConnectorDidReceiveNotificationWithPayload(SNServiceConnector*,
                                                         const nlohmann::json& payload) override;
  // SNStatusServiceDelegate
  void statusServiceDidReceiveSensorName(SNStatusService*,
                                         const std::optional<std::string>& name) override;
  void statusServiceDidNoticeSensorDeletion(SNStatusService*) override;
  void statusServiceDidFailToReceiveStatusWithError(SNStatusService*, int error) override;
  void statusServiceDidReceiveStatus(SNStatusService*, bool on) override;
  void statusServiceDidConfirmSensorActiveWithError(SNStatusService*, int error) override;
  void statusServiceDidRequestAlarmSystemActivationWithError(SNStatusService*, int error) override;
  // SNSurveillanceControllerDelegate
  bool surveillanceControllerIsAllowedToStartSurveillance(SNSurveillanceController*) override;
  void surveillanceControllerDidStartSurveillanceDueToSensorAction(SNSurveillanceController*,
                                                                   bool dueToSensorAction) override;
  void surveillanceControllerDidStopSurveillanceDueToSensorActionWantsAlarmDeactivation(
      SNSurveillanceController*, bool dueToSensorAction, bool wantsAlarmDeactivation) override;
  void surveillanceControllerDidCancelSurveillance(SNSurveillanceController*) override;
  // SNSensorDefaultsObserver
  void sensorDefaultsDidChangeValueForKey(SNSensorDefaults*, const std::string& key) override;

 private:
  void _applyInstallerGeneratedDefaults();
  void _startSensorStatusService();
  void _stopSensorStatusService();
  void _startSurveillance();
  void _stopSurveillance();
  void _setStatus(SNSensorDaemonStatus status);
  void _notifySensorComponentsOfNewStatus();
  void _shouldResendStatus();
  int _connectorStatus() const;

  std::unique_ptr<SNSurveillanceController> surveillanceController_;
  std::shared_ptr<SNStatusService> statusService_;
  std::shared_ptr<SNServiceConnector> serviceConnector_;
  SNSensorDaemonStatus status_ = 0;
  tollan::ScopedObservation settingsObservation_;
  tollan::ScopedObservation resendObservation_;
  std::shared_ptr<Environment> environment_;
};
