// The daemon's one surveillance controller. The daemon controller creates it at start-up and
// drives it from the service's side (start now, stop, a new sensor ID, live-image requests); the
// agent of the active user session drives it through the daemon server (start with or without
// the arming delay, stop, cancel a pending start); the infrared remote's unlock sequence stops
// it. Arming builds one SNSurveillanceUnit per usable camera of "videoDevices" (at most three),
// holds the remote, refuses idle sleep and runs the activation script. Motion from a unit becomes
// stills, checked for a face, and one movie in the current alert event.
//
//   SNSurveillanceController controller(sensorID, token, daemonController);
//   controller.startSurveillanceImmediately();   // the service armed the alarm
//   controller.numberOfCameras();                // reported to the service
//   controller.stopSurveillance();               // and disarmed it
//
// Every start, stop and cancel is reported to the delegate, which is not owned.
//
// Threading: the main thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/core/SNDaemonServer.h"
#include "daemon/core/SNIgnoredSenderLog.h"
#include "daemon/core/SNImageOnDemandService.h"
#include "daemon/surveillance/SNAppleRemoteInterface.h"
#include "daemon/surveillance/SNSensorAlertEvent.h"
#include "daemon/surveillance/SNSurveillanceUnit.h"
#include "foundation/settings/SNSensorDefaults.h"
#include "foundation/system/SNDaemonNotifications.h"
#include "platform/runloop/RunLoop.h"
#include "platform/runloop/ScopedObservation.h"

namespace tollan {
class BusConnection;
}

class SNSurveillanceController;

// Implemented by the daemon controller. Every operation is optional.
class SNSurveillanceControllerDelegate {
 public:
  virtual ~SNSurveillanceControllerDelegate() = default;
  // Asked when the arming delay has run out; false cancels that start. A delegate that does not
  // override it allows every start.
  virtual bool surveillanceControllerIsAllowedToStartSurveillance(
      SNSurveillanceController* /*controller*/) {
    return true;
  }
  // Surveillance has started; `dueToSensorAction` is true when an agent (a local action on this
  // machine) started it, false when the service did.
  virtual void surveillanceControllerDidStartSurveillanceDueToSensorAction(
      SNSurveillanceController* /*controller*/,
      bool /*dueToSensorAction*/) {}
  // Surveillance has stopped, or a local stop was asked for; `wantsAlarmDeactivation` is true
  // when the alarm system should be disarmed on the service as well.
  virtual void surveillanceControllerDidStopSurveillanceDueToSensorActionWantsAlarmDeactivation(
      SNSurveillanceController* /*controller*/,
      bool /*dueToSensorAction*/,
      bool /*wantsAlarmDeactivation*/) {}
  // An agent cancelled a pending or running start.
  virtual void surveillanceControllerDidCancelSurveillance(
      SNSurveillanceController* /*controller*/) {}
};

// "Does this still hold a face of at least this relative size": the face detector as the
// controller uses it (platform/face in the daemon, a scripted one in tests).
class SNFaceDetector {
 public:
  virtual ~SNFaceDetector() = default;
  virtual void setImage(const tollan::ImageRef& image) = 0;
  virtual bool hasFaceWithMinimumSize(float relativeSize) = 0;
};

// What the controller works with besides its units. The daemon takes the defaults: the
// process-wide server, remote, power management, event scripts, bus and settings store. Tests
// replace what they watch.
struct SNSurveillanceControllerEnvironment {
  SNDaemonServer* server = nullptr;          // nullptr: SNDaemonServer::sharedServer()
  SNAppleRemoteInterface* remote = nullptr;  // nullptr: SNAppleRemoteInterface::sharedInterface()
  tollan::BusConnection* bus = nullptr;      // nullptr: BusConnection::system()
  // Refuse (true) or allow (false) idle sleep; nullptr: SNPowerManagement.
  std::function<void(bool prevent)> preventSystemSleep;
  // Run the activation (true) or deactivation (false) script; nullptr: SNEventScripting.
  std::function<void(bool activation)> executeScript;
  // Run the motion script, for each alert event; nullptr: SNEventScripting.
  SNSensorAlertEvent::MotionScriptRunner executeMotionScript;
  // Tell one agent to show a stop; nullptr: its SNDaemonClient object on the bus.
  std::function<void(const SNDaemonClientHandle& client)> stopSurveillanceOfClient;
  // The platform's default camera (unique ID and display name); nullptr: the shared rule of
  // platform/capture (defaultVideoDevice) on CaptureSystem::shared().
  std::function<std::optional<tollan::CaptureDeviceInfo>()> defaultVideoDevice;
  // Makes the process's face detector at the first motion; nullptr: platform/face.
  std::function<std::unique_ptr<SNFaceDetector>()> makeFaceDetector;
  // Sends one live-image list; nullptr: a new SNImageOnDemandService.
  std::function<void(std::optional<std::string> token,
                     int32_t sensorID,
                     const std::vector<SNLiveImage>& images,
                     const nlohmann::json& info)>
      sendLiveImages;
  // The service of each new alert event; nullptr: SNAlertEventService.
  SNSensorAlertEvent::ServiceFactory eventServiceFactory;
  // The parts of every unit; nullptr: SNSurveillanceUnitParts::standard().
  const SNSurveillanceUnitParts* unitParts = nullptr;
  // The folder the temporary-file clean-up looks into.
  std::string temporaryDirectory = "/var/tmp/";
};

class SNSurveillanceController : public SNDaemonServerDelegate,
                                 public SNSurveillanceUnitDelegate,
                                 public SNAppleRemoteInterfaceDelegate,
                                 public SNSensorDefaultsObserver {
 public:
  static constexpr size_t kMaximumNumberOfUnits = 3;
  static constexpr float kDefaultMotionSensitivity = 0.5f;
  static constexpr float kMinimumFaceSize = 0.1f;
  static constexpr double kTemporaryFileAgeLimit = 3600.0;

  SNSurveillanceController(int sensorID,
                           std::optional<std::string> token,
                           SNSurveillanceControllerDelegate* delegate);
  SNSurveillanceController(int sensorID,
                           std::optional<std::string> token,
                           SNSurveillanceControllerDelegate* delegate,
                           SNSurveillanceControllerEnvironment environment);
  ~SNSurveillanceController() override;
  SNSurveillanceController(const SNSurveillanceController&) = delete;
  SNSurveillanceController& operator=(const SNSurveillanceController&) = delete;

  // The operations the daemon controller uses are virtual so that its tests can record them.
  virtual void setSensorID(int sensorID);
  // Server-driven start and stop.
  virtual void startSurveillanceImmediately();
  virtual void stopSurveillance();
  virtual bool isInSurveillance() const { return isInSurveillanceMode_; }
  // The cameras that are watching: units whose capture started, 0 to 3.
  virtual int numberOfCameras() const;
  // One still per camera, sent with the push request's "info" unchanged. Served only while
  // surveilling and not already serving one.
  virtual void generateLiveImageWithInfo(const nlohmann::json& info);

  // For tests and diagnostics.
  const std::vector<std::unique_ptr<SNSurveillanceUnit>>& surveillanceUnits() const {
    return surveillanceUnits_;
  }
  const std::shared_ptr<SNSensorAlertEvent>& currentEvent() const { return currentEvent_; }
  bool isSurveillanceDelayPending() const { return surveillanceDelayTimer_.isValid(); }
  bool isGeneratingLiveImage() const { return isGeneratingLiveImage_; }

  // SNDaemonServerDelegate
  void daemonServerClientDidBecomeActive(SNDaemonServer* server,
                                         const SNDaemonClientHandle& client) override;
  void daemonServerClientDidResignActive(SNDaemonServer* server,
                                         const SNDaemonClientHandle& client) override;
  void daemonServerClientDidRequestSurveillanceStart(SNDaemonServer* server,
                                                     const SNDaemonClientHandle& client,
                                                     bool delayed) override;
  void daemonServerClientDidRequestSurveillanceStop(SNDaemonServer* server,
                                                    const SNDaemonClientHandle& client) override;
  void daemonServerClientDidExecuteSurveillanceStart(SNDaemonServer* server,
                                                     const SNDaemonClientHandle& client) override;
  void daemonServerClientDidExecuteSurveillanceStop(SNDaemonServer* server,
                                                    const SNDaemonClientHandle& client) override;
  void daemonServerClientDidCancelSurveillanceStart(SNDaemonServer* server,
                                                    const SNDaemonClientHandle& client) override;
  void daemonServerCouldNotDelegateSurveillanceStart(SNDaemonServer* server) override;
  void daemonServerCouldNotDelegateSurveillanceStop(SNDaemonServer* server) override;
  bool daemonServerIsInSurveillance(SNDaemonServer* server) override;

  // SNSurveillanceUnitDelegate
  void surveillanceUnitDidDetectMotion(SNSurveillanceUnit* unit) override;
  void surveillanceUnitDidRecordMovie(SNSurveillanceUnit* unit,
                                      SNData movie,
                                      SNData thumbnail) override;

  // SNAppleRemoteInterfaceDelegate
  void remoteInterfaceDidReceiveUnlockSignal(SNAppleRemoteInterface* remote) override;

  // From the alert event (through a forwarder that the event may hold beyond the controller).
  void sensorAlertEventDidFinish(SNSensorAlertEvent* event);
  // SNSensorDefaultsObserver
  void sensorDefaultsDidChangeValueForKey(SNSensorDefaults* defaults,
                                          const std::string& key) override;
  // "SNDefaultAudioDeviceChangedNotification", with the sender's uid as the bus reports it.
  void _defaultAudioDeviceUIDChanged(const nlohmann::json& userInfo,
                                     std::optional<uid_t> senderUid);

  // The clean-up of stale temporary files, run at every start.
  void _cleanupTemporaryFiles();

 private:
  class Forwarder;

  SNDaemonServer& _server();
  SNAppleRemoteInterface& _remote();
  void _startDaemonSurveillance();
  void _stopDaemonSurveillance();
  // Builds and starts the units; at most kMaximumNumberOfUnits that started capturing.
  void _updateSurveillanceUnits();
  // Starts `unit` and keeps it when it captures.
  void _addStartedUnit(std::unique_ptr<SNSurveillanceUnit> unit, const std::string& displayName);
  void _startSurveillanceTimerWithDelay(double delay);
  void _stopSurveillanceTimer();
  void _dropSurveillanceTimer();
  void _delayedSurveillanceTimerDidFire();
  void _handleMotionFromUnit(SNSurveillanceUnit* unit);
  void _reportDidStart(bool dueToSensorAction);
  void _reportDidStop(bool dueToSensorAction, bool wantsAlarmDeactivation);
  void _liveImageDidArrive(uint64_t request, size_t index, const SNLiveImage& image);

  std::vector<std::unique_ptr<SNSurveillanceUnit>> surveillanceUnits_;
  std::shared_ptr<SNSensorAlertEvent> currentEvent_;
  std::optional<std::string> token_;
  int32_t sensorID_;
  bool isInSurveillanceMode_ = false;
  bool isGeneratingLiveImage_ = false;
  // Slot i holds camera i's images once its capture has answered.
  std::vector<std::optional<SNLiveImage>> liveImageInfo_;
  SNSurveillanceControllerDelegate* delegate_;
  tollan::Timer surveillanceDelayTimer_;

  SNSurveillanceControllerEnvironment environment_;
  std::unique_ptr<SNFaceDetector> faceDetector_;
  // Live-image request being served: its number, the push "info" and the unit count it waits for.
  uint64_t liveImageRequest_ = 0;
  nlohmann::json liveImageRequestInfo_;
  size_t liveImagesAwaited_ = 0;
  std::shared_ptr<Forwarder> forwarder_;
  uint64_t audioDeviceObserver_ = 0;
  // Sound-input choices from users who may not make one, reported sparingly.
  SNIgnoredSenderLog ignoredAudioDeviceSenders_;
  tollan::ScopedObservation settingsObservation_;
};
