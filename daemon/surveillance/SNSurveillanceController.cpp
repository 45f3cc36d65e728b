#include "daemon/surveillance/SNSurveillanceController.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "daemon/surveillance/PXCapturer.h"
#include "daemon/surveillance/SNEventScripting.h"
#include "daemon/surveillance/SNPowerManagement.h"
#include "foundation/logging/KVLog.h"
#include "foundation/settings/SNSensorDefaults.h"
#include "platform/bus/BusNative.h"
#include "platform/bus/Credentials.h"
#include "platform/capture/CaptureDevice.h"
#include "platform/capture/DefaultCamera.h"
#include "platform/face/FaceDetector.h"
#include "platform/runloop/ReleaseSoon.h"

namespace {

constexpr const char* kTemporaryFilePrefixes[] = {"tollan_capture_", "sn_prefs_"};
// Anyone may create names of ours in /var/tmp; a line per name would let them push every earlier
// record out of the rotated log. The first few are named, the rest counted in one line.
constexpr size_t kNamedCleanups = 5;

std::string describe(const nlohmann::json& value) {
  if (value.is_null())
    return "(null)";
  if (value.is_string())
    return value.get<std::string>();
  return value.dump();
}

// The process's face detector on OpenCV's cascade.
class CascadeFaceDetector : public SNFaceDetector {
 public:
  CascadeFaceDetector() {
    if (!detector_.isLoaded())
      KVLogError(TDSurveillanceCtl, "Face detection unavailable: %s", detector_.error().c_str());
  }
  void setImage(const tollan::ImageRef& image) override { detector_.setImage(image); }
  bool hasFaceWithMinimumSize(float relativeSize) override {
    return detector_.hasFaceWithMinimumSize(relativeSize);
  }

 private:
  tollan::FaceDetector detector_;
};

// An agent that resigned active is no longer the daemon server's active client, so the server
// cannot forward to it; the stop goes to its client object directly, one-way like every request
// to an agent.
void sendStopSurveillanceToClient(tollan::BusConnection& bus, const SNDaemonClientHandle& client) {
  sd_bus* raw = tollan::sdBus(bus);
  if (!raw) {
    KVLogError(TDSurveillanceCtl, "No bus to ask client %s to stop surveillance", client.c_str());
    return;
  }
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(raw, &m, client.c_str(), SNDaemonClientObjectPath,
                                         SNDaemonClientInterface, "stopSurveillance");
  if (r >= 0)
    r = sd_bus_message_set_expect_reply(m, 0);
  if (r >= 0)
    r = sd_bus_send(raw, m, nullptr);
  sd_bus_message_unref(m);
  if (r < 0)
    KVLogError(TDSurveillanceCtl, "Could not ask client %s to stop surveillance: %s",
               client.c_str(), std::strerror(-r));
}

}  // namespace

// What the alert event holds of the controller: it keeps its delegate for as long as it likes, so
// it holds this, which the controller disconnects when it goes. Live-image handlers check it too.
class SNSurveillanceController::Forwarder : public SNSensorAlertEventDelegate {
 public:
  explicit Forwarder(SNSurveillanceController* controller) : controller(controller) {}
  void sensorAlertEventDidFinish(SNSensorAlertEvent* event) override {
    if (controller)
      controller->sensorAlertEventDidFinish(event);
  }
  SNSurveillanceController* controller;
};

SNSurveillanceController::SNSurveillanceController(int sensorID,
                                                   std::optional<std::string> token,
                                                   SNSurveillanceControllerDelegate* delegate)
    : SNSurveillanceController(sensorID, std::move(token), delegate, {}) {}

SNSurveillanceController::SNSurveillanceController(int sensorID,
                                                   std::optional<std::string> token,
                                                   SNSurveillanceControllerDelegate* delegate,
                                                   SNSurveillanceControllerEnvironment environment)
    : token_(std::move(token)),
      sensorID_(sensorID),
      delegate_(delegate),
      environment_(std::move(environment)),
      forwarder_(std::make_shared<Forwarder>(this)) {
  if (!environment_.bus)
    environment_.bus = &tollan::BusConnection::system();
  if (!environment_.preventSystemSleep) {
    environment_.preventSystemSleep = [](bool prevent) {
      if (prevent)
        SNPowerManagement::sharedPowerManagement().preventSystemSleep();
      else
        SNPowerManagement::sharedPowerManagement().enableSystemSleep();
    };
  }
  if (!environment_.executeScript) {
    environment_.executeScript = [](bool activation) {
      if (activation)
        SNEventScripting::executeActivationScript();
      else
        SNEventScripting::executeDeactivationScript();
    };
  }
  if (!environment_.executeMotionScript)
    environment_.executeMotionScript = &SNEventScripting::executeMotionScript;
  if (!environment_.stopSurveillanceOfClient) {
    tollan::BusConnection* bus = environment_.bus;
    environment_.stopSurveillanceOfClient = [bus](const SNDaemonClientHandle& client) {
      sendStopSurveillanceToClient(*bus, client);
    };
  }
  if (!environment_.defaultVideoDevice) {
    // The settings pane shows the same camera as the default (one rule for both).
    environment_.defaultVideoDevice = []() -> std::optional<tollan::CaptureDeviceInfo> {
      return tollan::defaultVideoDevice(tollan::CaptureSystem::shared());
    };
  }
  if (!environment_.makeFaceDetector)
    environment_.makeFaceDetector = [] { return std::make_unique<CascadeFaceDetector>(); };
  if (!environment_.sendLiveImages) {
    environment_.sendLiveImages = [](std::optional<std::string> token, int32_t sensorID,
                                     const std::vector<SNLiveImage>& images,
                                     const nlohmann::json& info) {
      // The service keeps itself alive until its uploads have ended.
      std::make_shared<SNImageOnDemandService>(std::move(token), sensorID)
          ->sendImages(images, info);
    };
  }

  settingsObservation_ = SNSensorDefaults::systemDefaults().addObserver(this);
  _server().setDelegate(this);
  _remote().setDelegate(this);
  std::weak_ptr<Forwarder> weak = forwarder_;
  audioDeviceObserver_ = environment_.bus->addObserver(
      SNDefaultAudioDeviceChangedNotification, [weak](const tollan::DistributedNotification& n) {
        if (auto forwarder = weak.lock(); forwarder && forwarder->controller)
          forwarder->controller->_defaultAudioDeviceUIDChanged(n.userInfo, n.senderUid);
      });
}

SNSurveillanceController::~SNSurveillanceController() {
  settingsObservation_.reset();
  forwarder_->controller = nullptr;
  environment_.bus->removeObserver(audioDeviceObserver_);
  if (_server().delegate() == this)
    _server().setDelegate(nullptr);
  if (_remote().delegate() == this)
    _remote().setDelegate(nullptr);
  surveillanceDelayTimer_.invalidate();
  for (auto& unit : surveillanceUnits_)
    unit->stopSurveillance();
  if (auto event = std::move(currentEvent_))
    event->stop();
}

SNDaemonServer& SNSurveillanceController::_server() {
  return environment_.server ? *environment_.server : SNDaemonServer::sharedServer();
}

SNAppleRemoteInterface& SNSurveillanceController::_remote() {
  return environment_.remote ? *environment_.remote : SNAppleRemoteInterface::sharedInterface();
}

// ---- The daemon controller's operations ----------------------------------------------------

void SNSurveillanceController::setSensorID(int sensorID) {
  if (sensorID == sensorID_)
    return;
  sensorID_ = sensorID;
  if (currentEvent_)
    currentEvent_->setSensorID(sensorID);
}

int SNSurveillanceController::numberOfCameras() const {
  return int(surveillanceUnits_.size());
}

void SNSurveillanceController::startSurveillanceImmediately() {
  if (isInSurveillanceMode_) {
    KVLogDebug(TDSurveillanceCtl, "Canceling surveillance req -- surveillance already in progress");
    return;
  }
  _stopSurveillanceTimer();
  _startDaemonSurveillance();
  _server().startSurveillanceWithDelay(false);
  _reportDidStart(false);
}

void SNSurveillanceController::stopSurveillance() {
  if (!isInSurveillanceMode_) {
    _stopSurveillanceTimer();
    KVLogDebug(TDSurveillanceCtl,
               "Canceling stop surveillance req -- surveillance already stopped");
    return;
  }
  _stopSurveillanceTimer();
  _stopDaemonSurveillance();
  _server().stopSurveillance();
  _reportDidStop(false, false);
}

// ---- Start and stop -------------------------------------------------------------------------

void SNSurveillanceController::_startDaemonSurveillance() {
  _cleanupTemporaryFiles();
  if (isInSurveillanceMode_)
    return;
  isInSurveillanceMode_ = true;
  KVLogInfo(TDSurveillanceCtl, "Starting surveillance...");
  _updateSurveillanceUnits();
  _remote().startListening();
  environment_.preventSystemSleep(true);
  environment_.executeScript(true);
}

void SNSurveillanceController::_stopDaemonSurveillance() {
  if (!isInSurveillanceMode_)
    return;
  isInSurveillanceMode_ = false;
  KVLogInfo(TDSurveillanceCtl, "Stopping surveillance...");
  environment_.preventSystemSleep(false);
  for (auto& unit : surveillanceUnits_)
    unit->stopSurveillance();
  // A unit may be somewhere up the call stack; the units go once the current chain has returned.
  tollan::releaseSoon(std::make_shared<std::vector<std::unique_ptr<SNSurveillanceUnit>>>(
      std::move(surveillanceUnits_)));
  surveillanceUnits_.clear();
  _remote().stopListening();
  environment_.executeScript(false);
  // Dropped first, so that the event's finish report does not find it current.
  if (auto event = std::move(currentEvent_))
    event->stop();
}

void SNSurveillanceController::_updateSurveillanceUnits() {
  surveillanceUnits_.clear();
  SNSurveillanceUnitParts parts =
      environment_.unitParts ? *environment_.unitParts : SNSurveillanceUnitParts::standard();
  if (!environment_.unitParts) {
    // Movies are as long as the setting allows, read when each recording starts.
    parts.maxNSecondsPerMovie = [] {
      nlohmann::json v =
          SNSensorDefaults::systemDefaults().valueForKey(SNUserDefaultsMaxNSecondsPerMovieKey);
      return v.is_number() ? v.get<int>() : 15;
    };
  }
  if (!parts.audioDeviceUID) {
    // The capturers take their sound input from the setting this controller writes.
    parts.audioDeviceUID = []() -> std::optional<std::string> {
      nlohmann::json uid =
          SNSensorDefaults::systemDefaults().valueForKey(SNUserDefaultsAudioDeviceUIDKey);
      if (uid.is_string() && !uid.get_ref<const std::string&>().empty())
        return uid.get<std::string>();
      return std::nullopt;
    };
  }
  nlohmann::json devices =
      SNSensorDefaults::systemDefaults().valueForKey(SNUserDefaultsVideoDevicesKey);
  if (devices.is_array()) {
    for (const auto& entry : devices) {
      if (surveillanceUnits_.size() >= kMaximumNumberOfUnits) {
        KVLogInfo(TDSurveillanceCtl, "Maximum number of devices reached, skipping...");
        continue;
      }
      if (!entry.is_object())
        continue;
      auto enabled = entry.find(SNUserDefaultsVideoDeviceEnabledKey);
      if (enabled == entry.end() || !(enabled->is_boolean()  ? enabled->get<bool>()
                                      : enabled->is_number() ? enabled->get<double>() != 0
                                                             : false))
        continue;
      auto uid = entry.find(SNUserDefaultsVideoDeviceUIDKey);
      if (uid == entry.end() || !uid->is_string() || uid->get_ref<const std::string&>().empty()) {
        KVLogError(TDSurveillanceCtl, "No valid ID in device entry %s", entry.dump().c_str());
        continue;
      }
      const std::string& id = uid->get_ref<const std::string&>();
      auto name = entry.find(SNUserDefaultsVideoDeviceNameKey);
      const std::string displayName = name == entry.end() ? "(null)" : describe(*name);
      if (!SNSurveillanceUnit::verifyDeviceWithID(id)) {
        KVLogError(TDSurveillanceCtl, "Device with ID %s, name %s not available, skipping...",
                   id.c_str(), displayName.c_str());
        continue;
      }
      float sensitivity = kDefaultMotionSensitivity;
      auto given = entry.find(SNUserDefaultsVideoDeviceMotionSensitivityKey);
      if (given != entry.end() && given->is_number())
        sensitivity = given->get<float>();
      _addStartedUnit(std::make_unique<SNSurveillanceUnit>(id, sensitivity, this, parts),
                      displayName);
    }
  }
  if (!surveillanceUnits_.empty())
    return;
  KVLogInfo(TDSurveillanceCtl, "No preferred video device available, adding default one");
  std::optional<tollan::CaptureDeviceInfo> device = environment_.defaultVideoDevice();
  if (!device) {
    KVLogError(TDSurveillanceCtl,
               "No surveillance device on system, no alerts will be generated by this computer");
    return;
  }
  if (!SNSurveillanceUnit::verifyDeviceWithID(device->uniqueID)) {
    KVLogError(TDSurveillanceCtl,
               "No surveillance device (%s) available, no alerts will be generated by this "
               "computer",
               device->uniqueID.c_str());
    return;
  }
  _addStartedUnit(std::make_unique<SNSurveillanceUnit>(device->uniqueID, kDefaultMotionSensitivity,
                                                       this, parts),
                  device->displayName);
}

void SNSurveillanceController::_addStartedUnit(std::unique_ptr<SNSurveillanceUnit> unit,
                                               const std::string& displayName) {
  KVLogInfo(TDSurveillanceCtl, "Active device: %s -- %s", unit->videoDeviceID().c_str(),
            displayName.c_str());
  // Started as it is made, so that the limit counts cameras that watch: one that gives no frames
  // watches nothing, takes no place among the three, and is neither counted for the service nor
  // asked for live images, whose list must match the cameras counted.
  unit->startSurveillance();
  if (!unit->isInSurveillance()) {
    KVLogError(TDSurveillanceCtl, "Device with ID %s did not start capturing, skipping...",
               unit->videoDeviceID().c_str());
    return;
  }
  surveillanceUnits_.push_back(std::move(unit));
}

// ---- The arming delay -----------------------------------------------------------------------

void SNSurveillanceController::_startSurveillanceTimerWithDelay(double delay) {
  KVLogDebug(TDSurveillanceCtl, "Scheduling surveillance with delay %i", int(delay));
  _stopSurveillanceTimer();
  surveillanceDelayTimer_.start(tollan::seconds(std::max(delay, 0.0)),
                                [this] { _delayedSurveillanceTimerDidFire(); });
}

void SNSurveillanceController::_stopSurveillanceTimer() {
  if (surveillanceDelayTimer_.isValid())
    _dropSurveillanceTimer();
}

void SNSurveillanceController::_dropSurveillanceTimer() {
  KVLogDebug(TDSurveillanceCtl, "Canceling scheduled surveillance");
  surveillanceDelayTimer_.invalidate();
}

void SNSurveillanceController::_delayedSurveillanceTimerDidFire() {
  // A fired timer is no longer valid, yet its end is logged as a cancel logs it.
  _dropSurveillanceTimer();
  KVLogDebug(TDSurveillanceCtl, "Starting delayed surveillance");
  if (delegate_ && !delegate_->surveillanceControllerIsAllowedToStartSurveillance(this)) {
    KVLogError(TDSurveillanceCtl,
               "Not allowed to start surveillance (internet connection went offline), canceling");
    _server().stopSurveillance();
    return;
  }
  _startDaemonSurveillance();
  _reportDidStart(true);
}

// ---- Reports --------------------------------------------------------------------------------

void SNSurveillanceController::_reportDidStart(bool dueToSensorAction) {
  if (delegate_)
    delegate_->surveillanceControllerDidStartSurveillanceDueToSensorAction(this, dueToSensorAction);
}

void SNSurveillanceController::_reportDidStop(bool dueToSensorAction, bool wantsAlarmDeactivation) {
  if (delegate_)
    delegate_->surveillanceControllerDidStopSurveillanceDueToSensorActionWantsAlarmDeactivation(
        this, dueToSensorAction, wantsAlarmDeactivation);
}

// ---- The agents, through the daemon server --------------------------------------------------

void SNSurveillanceController::daemonServerClientDidRequestSurveillanceStart(
    SNDaemonServer*,
    const SNDaemonClientHandle&,
    bool delayed) {
  KVLogInfo(TDSurveillanceCtl, "User agent requests surveillance start");
  if (delayed) {
    nlohmann::json delay =
        SNSensorDefaults::systemDefaults().valueForKey(SNUserDefaultsSurveillanceDelayKey);
    _startSurveillanceTimerWithDelay(delay.is_number() ? delay.get<double>() : 20.0);
    _server().startSurveillanceWithDelay(true);
    return;
  }
  _stopSurveillanceTimer();
  _startDaemonSurveillance();
  _server().startSurveillanceWithDelay(false);
  _reportDidStart(true);
}

void SNSurveillanceController::daemonServerClientDidRequestSurveillanceStop(
    SNDaemonServer*,
    const SNDaemonClientHandle&) {
  _stopSurveillanceTimer();
  const bool wasSurveilling = isInSurveillanceMode_;
  _stopDaemonSurveillance();
  _reportDidStop(true, wasSurveilling);
}

void SNSurveillanceController::daemonServerClientDidCancelSurveillanceStart(
    SNDaemonServer*,
    const SNDaemonClientHandle&) {
  KVLogDebug(TDSurveillanceCtl, "Surveillance start cancelled by UA");
  _stopSurveillanceTimer();
  if (isInSurveillanceMode_)
    _stopDaemonSurveillance();
  if (delegate_)
    delegate_->surveillanceControllerDidCancelSurveillance(this);
}

void SNSurveillanceController::daemonServerClientDidExecuteSurveillanceStart(
    SNDaemonServer*,
    const SNDaemonClientHandle&) {
  KVLogDebug(TDSurveillanceCtl, "Surveillance start executed by UA");
}

void SNSurveillanceController::daemonServerClientDidExecuteSurveillanceStop(
    SNDaemonServer*,
    const SNDaemonClientHandle&) {
  KVLogDebug(TDSurveillanceCtl, "Surveillance stop executed by UA");
}

void SNSurveillanceController::daemonServerCouldNotDelegateSurveillanceStart(SNDaemonServer*) {
  KVLogInfo(TDSurveillanceCtl, "No UA present to start surveillance, ignoring");
}

void SNSurveillanceController::daemonServerCouldNotDelegateSurveillanceStop(SNDaemonServer*) {
  KVLogInfo(TDSurveillanceCtl, "No UA present to stop surveillance, ignoring");
}

bool SNSurveillanceController::daemonServerIsInSurveillance(SNDaemonServer*) {
  return isInSurveillanceMode_;
}

void SNSurveillanceController::daemonServerClientDidBecomeActive(SNDaemonServer*,
                                                                 const SNDaemonClientHandle&) {
  if (isInSurveillanceMode_)
    _server().startSurveillanceWithDelay(false);
}

void SNSurveillanceController::daemonServerClientDidResignActive(
    SNDaemonServer*,
    const SNDaemonClientHandle& client) {
  environment_.stopSurveillanceOfClient(client);
}

// ---- The remote -----------------------------------------------------------------------------

void SNSurveillanceController::remoteInterfaceDidReceiveUnlockSignal(SNAppleRemoteInterface*) {
  KVLogInfo(TDSurveillanceCtl, "Received Apple Remote signal; unlocking... ");
  // An arming delay still running would arm again right after the unlock disarmed the alarm.
  _stopSurveillanceTimer();
  _stopDaemonSurveillance();
  _server().stopSurveillance();
  _reportDidStop(true, true);
}

// ---- Motion and movies ----------------------------------------------------------------------

void SNSurveillanceController::surveillanceUnitDidDetectMotion(SNSurveillanceUnit* unit) {
  _handleMotionFromUnit(unit);
}

void SNSurveillanceController::_handleMotionFromUnit(SNSurveillanceUnit* unit) {
  auto found = std::find_if(surveillanceUnits_.begin(), surveillanceUnits_.end(),
                            [unit](const auto& u) { return u.get() == unit; });
  if (found == surveillanceUnits_.end())
    return;  // a report from a unit that has been stopped meanwhile

  if (!faceDetector_)
    faceDetector_ = environment_.makeFaceDetector();
  if (!currentEvent_) {
    currentEvent_ = SNSensorAlertEvent::create(sensorID_, token_, environment_.eventServiceFactory,
                                               environment_.executeMotionScript);
    currentEvent_->setDelegate(forwarder_);
  }
  // Keep the event for this report, whatever its finish report does to currentEvent_.
  std::shared_ptr<SNSensorAlertEvent> event = currentEvent_;

  // canAddImageWithFace(true) never asks for a longer gap than without a face, so its NO means
  // that no still at all could be taken now.
  if (event->canAddImageWithFace(true)) {
    tollan::ImageRef still = unit->captureImageImmediately();
    bool face = false;
    if (faceDetector_) {
      faceDetector_->setImage(still);
      face = still && faceDetector_->hasFaceWithMinimumSize(kMinimumFaceSize);
    }
    if (face)
      KVLogTrace(TDSurveillanceCtl, "Detected face");
    if (event->canAddImageWithFace(face)) {
      SNData jpeg = SNSurveillanceUnit::dataFromImage(still, false);
      SNData thumbnail = jpeg ? SNSurveillanceUnit::dataFromImage(still, true) : nullptr;
      if (!jpeg)
        KVLogError(TDSurveillanceCtl, "No image data available, aborting upload");
      else if (!thumbnail)
        KVLogError(TDSurveillanceCtl, "No thumbnail data available, aborting upload");
      else
        event->addImage(jpeg, thumbnail, face);
    }
  }

  if (event->canAddMovie()) {
    const bool recording = std::any_of(surveillanceUnits_.begin(), surveillanceUnits_.end(),
                                       [](const auto& u) { return u->isRecording(); });
    if (!recording)
      unit->startRecording();
  }
}

void SNSurveillanceController::surveillanceUnitDidRecordMovie(SNSurveillanceUnit*,
                                                              SNData movie,
                                                              SNData thumbnail) {
  KVLogInfo(TDSurveillanceCtl, "Movie capture complete");
  if (currentEvent_ && currentEvent_->canAddMovie())
    currentEvent_->addMovie(std::move(movie), std::move(thumbnail));
}

void SNSurveillanceController::sensorAlertEventDidFinish(SNSensorAlertEvent* event) {
  if (currentEvent_ && currentEvent_.get() == event)
    currentEvent_.reset();
}

// ---- Live images ----------------------------------------------------------------------------

void SNSurveillanceController::generateLiveImageWithInfo(const nlohmann::json& info) {
  if (!isInSurveillanceMode_ || isGeneratingLiveImage_)
    return;
  if (surveillanceUnits_.empty()) {
    // Nothing to capture: the answer is the empty list, at once.
    environment_.sendLiveImages(token_, sensorID_, {}, info);
    return;
  }
  isGeneratingLiveImage_ = true;
  const uint64_t request = ++liveImageRequest_;
  liveImageRequestInfo_ = info;
  liveImagesAwaited_ = surveillanceUnits_.size();
  liveImageInfo_.assign(liveImagesAwaited_, std::nullopt);
  std::weak_ptr<Forwarder> weak = forwarder_;
  // The handlers may run at once, within this loop; the list is complete only after the last.
  std::vector<SNSurveillanceUnit*> units;
  for (auto& unit : surveillanceUnits_)
    units.push_back(unit.get());
  for (size_t i = 0; i < units.size(); ++i) {
    // The placeholders are taken now: the unit may be gone by the time its capture answers.
    SNData black = units[i]->blackImage();
    SNData blackThumbnail = SNSurveillanceUnit::blackThumbnail();
    units[i]->captureImageWithHandler(
        [weak, request, i, black, blackThumbnail](tollan::ImageRef image) {
          auto forwarder = weak.lock();
          if (!forwarder || !forwarder->controller)
            return;
          if (!image)
            KVLogDebug(TDSurveillanceCtl, "No captured image available");
          SNLiveImage live;
          live.image = SNSurveillanceUnit::dataFromImage(image, false);
          if (!live.image) {
            live.image = black;
            KVLogDebug(TDSurveillanceCtl,
                       "No captured image data available; providing placeholder image");
          }
          live.thumbnailImage = SNSurveillanceUnit::dataFromImage(image, true);
          if (!live.thumbnailImage)
            live.thumbnailImage = blackThumbnail;
          forwarder->controller->_liveImageDidArrive(request, i, live);
        });
  }
}

void SNSurveillanceController::_liveImageDidArrive(uint64_t request,
                                                   size_t index,
                                                   const SNLiveImage& image) {
  if (!isGeneratingLiveImage_ || request != liveImageRequest_ || index >= liveImageInfo_.size() ||
      liveImageInfo_[index])
    return;
  liveImageInfo_[index] = image;
  if (--liveImagesAwaited_ > 0)
    return;
  // Image i belongs to camera i, as the request's attachments expect.
  std::vector<SNLiveImage> images;
  images.reserve(liveImageInfo_.size());
  for (auto& slot : liveImageInfo_)
    images.push_back(*slot);
  liveImageInfo_.clear();
  nlohmann::json info = std::move(liveImageRequestInfo_);
  liveImageRequestInfo_ = nullptr;
  isGeneratingLiveImage_ = false;
  environment_.sendLiveImages(token_, sensorID_, images, info);
}

// ---- Temporary files ------------------------------------------------------------------------

void SNSurveillanceController::_cleanupTemporaryFiles() {
  // Root works in a folder that everybody can write: names are looked at and removed relative to
  // the folder's descriptor, links are never followed, and only regular files go.
  const std::string& folder = environment_.temporaryDirectory;
  int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0)
    return;
  int listfd = ::dup(dirfd);
  DIR* dir = listfd < 0 ? nullptr : ::fdopendir(listfd);
  if (!dir) {
    if (listfd >= 0)
      ::close(listfd);
    ::close(dirfd);
    return;
  }
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  size_t cleaned = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    const bool ours = std::any_of(std::begin(kTemporaryFilePrefixes),
                                  std::end(kTemporaryFilePrefixes), [name](const char* prefix) {
                                    return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
                                  });
    if (!ours)
      continue;
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    const double age =
        double(now.tv_sec - st.st_mtim.tv_sec) + double(now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
    if (age <= kTemporaryFileAgeLimit)
      continue;
    if (++cleaned <= kNamedCleanups)
      KVLogInfo(TDSurveillanceCtl, "Cleaning up temporary file: %s", name);
    // Should the name have been swapped for something else meanwhile, unlinkat removes only the
    // name itself, never what a link points to, and never a folder.
    ::unlinkat(dirfd, name, 0);
  }
  if (cleaned > kNamedCleanups)
    KVLogInfo(TDSurveillanceCtl, "Cleaning up temporary files: %zu more", cleaned - kNamedCleanups);
  ::closedir(dir);
  ::close(dirfd);
}

// ---- Settings and the sound input -----------------------------------------------------------

void SNSurveillanceController::sensorDefaultsDidChangeValueForKey(SNSensorDefaults* defaults,
                                                                  const std::string& key) {
  if (key != SNUserDefaultsTokenKey)
    return;
  nlohmann::json value = defaults->valueForKey(SNUserDefaultsTokenKey);
  if (value.is_string())
    token_ = value.get<std::string>();
  else
    token_.reset();
  if (isInSurveillanceMode_)
    KVLogError(TDSurveillanceCtl, "Token changed while in surveillance!");
}

void SNSurveillanceController::_defaultAudioDeviceUIDChanged(const nlohmann::json& userInfo,
                                                             std::optional<uid_t> senderUid) {
  // The setting chooses the sound input that the root daemon opens: only an administrator may
  // choose, and only among the inputs that the machine lists.
  if (!senderUid || !tollan::isRootOrAdmin(*senderUid)) {
    const int uid = senderUid ? int(*senderUid) : -1;
    if (auto held = ignoredAudioDeviceSenders_.admit(uid, tollan::RunLoop::main().now())) {
      KVLogWarning(TDSurveillanceCtl, "Ignoring %s from uid %d%s",
                   SNDefaultAudioDeviceChangedNotification, uid,
                   SNIgnoredSenderLog::describeHeld(*held).c_str());
    }
    return;
  }
  nlohmann::json value = nullptr;
  if (userInfo.is_object()) {
    auto id = userInfo.find("id");
    if (id != userInfo.end())
      value = *id;
  }
  if (!value.is_null()) {
    bool listed = false;
    if (value.is_string()) {
      for (const auto& device : tollan::CaptureSystem::shared().soundInputDevices())
        listed = listed || device.uniqueID == value.get_ref<const std::string&>();
    }
    if (!listed) {
      KVLogWarning(TDSurveillanceCtl, "Ignoring unknown audio device ID %s",
                   describe(value).c_str());
      return;
    }
  }
  KVLogDebug(TDSurveillanceCtl, "Changing preferred audio device ID: %s", describe(value).c_str());
  SNSensorDefaults::systemDefaults().setValue(value, SNUserDefaultsAudioDeviceUIDKey);
}
