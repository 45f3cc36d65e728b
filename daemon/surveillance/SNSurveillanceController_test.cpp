#include "daemon/surveillance/SNSurveillanceController.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logging/KVLog.h"
#include "foundation/settings/SNSensorDefaults.h"
#include "foundation/settings/SNSensorDefaultsInFolder.h"
#include "platform/bus/Credentials.h"
#include "platform/capture/testing/TestCaptureSystem.h"
#include "platform/face/HaarCascade.h"
#include "platform/face/testing/DrawnFace.h"
#include "platform/image/Jpeg.h"
#include "platform/inject/ProcessDefault.h"
#include "platform/input/testing/FakeRemote.h"
#include "platform/syslog/SystemLog.h"
#include "testing/agent/TestAgent.h"
#include "testing/bus/PrivateBusTest.h"
#include "testing/bus/ScopedSystemBus.h"
#include "testing/files/TestFolder.h"
#include "testing/loop/ScopedMainLoop.h"

namespace tollan {
namespace {

using Json = nlohmann::json;

// What the daemon controller would hear.
class RecordingDelegate : public SNSurveillanceControllerDelegate {
 public:
  bool surveillanceControllerIsAllowedToStartSurveillance(SNSurveillanceController*) override {
    reports.push_back("allowed?");
    return allowed;
  }
  void surveillanceControllerDidStartSurveillanceDueToSensorAction(SNSurveillanceController*,
                                                                   bool local) override {
    reports.push_back(local ? "start local" : "start server");
  }
  void surveillanceControllerDidStopSurveillanceDueToSensorActionWantsAlarmDeactivation(
      SNSurveillanceController*,
      bool local,
      bool disarm) override {
    reports.push_back(std::string(local ? "stop local" : "stop server") +
                      (disarm ? " disarm" : ""));
  }
  void surveillanceControllerDidCancelSurveillance(SNSurveillanceController*) override {
    reports.push_back("cancel");
  }
  bool allowed = true;
  std::vector<std::string> reports;
};

// Stands in for the motion detector: reports motion from inside the frame hand-over, as the real
// one does, whenever the test has asked for it.
class ScriptedDetector : public PXCaptureObserver {
 public:
  ScriptedDetector(float sensitivity, std::function<void()> report)
      : sensitivity(sensitivity), report_(std::move(report)) {}
  bool acceptsImmutableFramesFromCapturer(PXCapturer*) override { return true; }
  void capturerDidCaptureFrame(PXCapturer*,
                               const uint8_t*,
                               PXCaptureType,
                               int32_t,
                               int32_t) override {
    ++frames;
    if (reportsPending > 0) {
      --reportsPending;
      report_();
    }
  }
  float sensitivity;
  std::atomic<int> frames{0};
  int reportsPending = 0;

 private:
  std::function<void()> report_;
};

class FakeRecorder : public SNSurveillanceUnitRecorder {
 public:
  void setMaximumDuration(double) override {}
  void startRecording() override {}
  void cancelRecording() override {}
};

// Answers from a script: a face in every still while `face` is set.
class ScriptedFaceDetector : public SNFaceDetector {
 public:
  explicit ScriptedFaceDetector(int* checks, bool* face) : checks_(checks), face_(face) {}
  void setImage(const ImageRef& image) override { image_ = image; }
  bool hasFaceWithMinimumSize(float relativeSize) override {
    EXPECT_FLOAT_EQ(relativeSize, 0.1f);
    EXPECT_TRUE(image_) << "asked about no still";
    ++*checks_;
    return *face_;
  }

 private:
  int* checks_;
  bool* face_;
  ImageRef image_;
};

// Records what the events ask of the service; the fixture fails what is outstanding at the end,
// so that no event outlives its test.
class FakeAlertEventService : public SNAlertEventService {
 public:
  using SNAlertEventService::SNAlertEventService;
  void createAlertEvent() override { ++eventRequests; }
  void createAttachment(std::shared_ptr<SNSensorAttachment> attachment) override {
    created.push_back(attachment);
  }
  void uploadDataForAttachment(std::shared_ptr<SNSensorAttachment>) override {}
  int eventRequests = 0;
  std::vector<std::shared_ptr<SNSensorAttachment>> created;
};

struct SentLiveImages {
  std::optional<std::string> token;
  int32_t sensorID;
  std::vector<SNLiveImage> images;
  Json info;
};

Json camera(const std::string& uid, bool enabled = true, std::optional<double> sensitivity = 0.7) {
  Json entry = {{"uid", uid}, {"name", "Camera " + uid}, {"enabled", enabled}};
  if (sensitivity)
    entry["motionSensitivity"] = *sensitivity;
  return entry;
}

// The controller on the process's bus and a virtual clock, with its own daemon server, remote,
// settings store and cameras; one agent, registered and active, shows what reaches the agents.
class SNSurveillanceControllerTest : public PrivateBusSuite {
 protected:
  static void SetUpTestSuite() {
    startPrivateBus();
    clock = new VirtualClock();
    mainLoop = new ScopedMainLoop(*clock);
    loop = &mainLoop->loop();
    systemBus = new ScopedSystemBus(*loop);
    server = new SNDaemonServer();
    server->start();
    agent = new TestAgent(*loop);
  }
  static void TearDownTestSuite() {
    delete agent;
    delete server;
    loop->runFor(seconds(0.05));
    delete systemBus;
    loop = nullptr;
    delete mainLoop;
    delete clock;
    stopPrivateBus();
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrivateBusSuite::SetUp());
    ASSERT_TRUE(agent->isReady()) << agent->error();
    KVLogSetLevel("*", KVLogLevelTrace);
    folder = testFolder_.path();
    tmp = folder + "/tmp/";
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    store = SNSensorDefaults::create<SNSensorDefaultsInFolder<SNSensorDefaults>>(folder);
    useStore.emplace(SNSensorDefaults::systemProcessDefault(), *store);
    if (!server->activeClient()) {
      agent->send("register");
      ASSERT_TRUE(agent->waitFor("reply registerClient ok"));
    }

    parts.makeMotionDetector = [this](float s, std::function<void()> report) {
      auto d = std::make_shared<ScriptedDetector>(s, std::move(report));
      detectors.push_back(d);
      return d;
    };
    parts.makeRecorder = [this](std::shared_ptr<PXCapturer>, SNSurveillanceUnit* unit) {
      recordingUnits.push_back(unit);
      return std::make_shared<FakeRecorder>();
    };
    SNAppleRemoteInterface::Options options;
    options.unlockSequencePath = folder + "/no-unlock-file";
    options.finder = fakeRemote.finder();
    remote = std::make_unique<SNAppleRemoteInterface>(*loop, std::move(options));
  }

  void TearDown() override {
    controller.reset();
    loop->runUntil([] { return server->isIdle(); }, seconds(5));
    // Outstanding server work of the events ends as failed.
    for (auto& weak : services) {
      if (auto service = weak.lock()) {
        if (auto* delegate = service->delegate()) {
          delegate->eventServiceDidFailCreatingAlertEvent(service.get());
          for (auto& item : service->created)
            delegate->eventServiceDidFailCreatingAttachment(service.get(), item);
        }
      }
    }
    loop->runFor(seconds(0.05));
    remote.reset();
    useStore.reset();
    store.reset();
  }

  SNSurveillanceController& make(int sensorID = 7, std::optional<std::string> token = "T0K") {
    SNSurveillanceControllerEnvironment environment;
    environment.server = server;
    environment.remote = remote.get();
    environment.preventSystemSleep = [this](bool prevent) {
      calls.push_back(prevent ? "prevent sleep" : "enable sleep");
    };
    environment.executeScript = [this](bool activation) {
      calls.push_back(activation ? "activation script" : "deactivation script");
    };
    environment.defaultVideoDevice = [this]() -> std::optional<CaptureDeviceInfo> {
      return defaultCamera;
    };
    if (!realFaceDetector)
      environment.makeFaceDetector = [this] {
        ++faceDetectorsMade;
        return std::make_unique<ScriptedFaceDetector>(&faceChecks, &face);
      };
    environment.sendLiveImages = [this](std::optional<std::string> t, int32_t id,
                                        const std::vector<SNLiveImage>& images, const Json& info) {
      sent.push_back({std::move(t), id, images, info});
    };
    environment.eventServiceFactory = [this](std::optional<std::string> t, int id,
                                             SNAlertEventServiceDelegate* d) {
      auto service = std::make_shared<FakeAlertEventService>(std::move(t), id, d);
      services.push_back(service);
      return service;
    };
    environment.unitParts = &parts;
    environment.temporaryDirectory = tmp;
    controller = std::make_unique<SNSurveillanceController>(sensorID, std::move(token), &delegate,
                                                            std::move(environment));
    return *controller;
  }

  void setCameras(const Json& list) { ASSERT_TRUE(store->setValue(list, "videoDevices")); }

  // Lets the daemon server pass on what it was asked, and the agent report it.
  void settle() {
    loop->runUntil([] { return server->isIdle(); }, seconds(5));
    loop->runFor(seconds(0.03));
  }
  size_t asked(const std::string& what) { return agent->count("asked " + what); }

  // Pushes frames until the unit's detector has seen them (the hand-over runs on this loop).
  void deliverFrames(const std::shared_ptr<FakeCamera>& cam, size_t unitIndex, int n = 1) {
    const int before = detectors[unitIndex]->frames;
    cam->push(n);
    EXPECT_TRUE(
        loop->runUntil([&] { return detectors[unitIndex]->frames >= before + n; }, seconds(5)));
  }
  void motion(const std::shared_ptr<FakeCamera>& cam, size_t unitIndex = 0) {
    detectors[unitIndex]->reportsPending = 1;
    deliverFrames(cam, unitIndex);
  }

  static VirtualClock* clock;
  static ScopedMainLoop* mainLoop;
  static RunLoop* loop;
  static ScopedSystemBus* systemBus;
  static SNDaemonServer* server;
  static TestAgent* agent;

  SystemLogCapture log;
  tollan::TestFolder testFolder_;
  std::string folder, tmp;
  std::shared_ptr<SNSensorDefaults> store;
  std::optional<tollan::ScopedOverride<SNSensorDefaults>> useStore;
  TestCaptureSystem cameras;
  SNSurveillanceUnitParts parts;
  std::vector<std::shared_ptr<ScriptedDetector>> detectors;
  std::vector<SNSurveillanceUnit*> recordingUnits;
  FakeRemote fakeRemote;
  std::unique_ptr<SNAppleRemoteInterface> remote;
  std::optional<CaptureDeviceInfo> defaultCamera;
  bool realFaceDetector = false;  // the process's own detector instead of the scripted one
  int faceDetectorsMade = 0;
  int faceChecks = 0;
  bool face = false;
  std::vector<SentLiveImages> sent;
  std::vector<std::weak_ptr<FakeAlertEventService>> services;
  std::vector<std::string> calls;
  RecordingDelegate delegate;
  std::unique_ptr<SNSurveillanceController> controller;
};
VirtualClock* SNSurveillanceControllerTest::clock = nullptr;
ScopedMainLoop* SNSurveillanceControllerTest::mainLoop = nullptr;
RunLoop* SNSurveillanceControllerTest::loop = nullptr;
ScopedSystemBus* SNSurveillanceControllerTest::systemBus = nullptr;
SNDaemonServer* SNSurveillanceControllerTest::server = nullptr;
TestAgent* SNSurveillanceControllerTest::agent = nullptr;

// ---- Units ----------------------------------------------------------------------------------

TEST_F(SNSurveillanceControllerTest, BuildsUnitsFromTheCameraListInOrder) {
  for (const char* uid : {"a", "b", "c", "d", "e", "broken"})
    cameras.addCamera(uid);
  cameras.addCamera("gone")->connected = false;
  for (const char* uid : {"dead", "dead2", "dead3"})
    cameras.addCamera(uid)->failToStream = true;
  defaultCamera = CaptureDeviceInfo{"e", "Default"};
  struct {
    const char* what;
    Json list;
    std::vector<std::string> units;
    std::vector<float> sensitivities;
    std::vector<const char*> lines;
  } cases[] = {
      {"four usable: the first three",
       Json::array(
           {camera("a", true, 0.2), camera("b"), camera("c", true, std::nullopt), camera("d")}),
       {"a", "b", "c"},
       {0.2f, 0.7f, 0.5f},
       {"Active device: a -- Camera a", "Maximum number of devices reached, skipping..."}},
      {"disabled, unavailable and nameless entries are skipped",
       Json::array({camera("a", false), camera("gone"), Json{{"enabled", true}}, camera("b"),
                    Json{{"uid", "c"}}}),
       {"b"},
       {0.7f},
       {"Device with ID gone, name Camera gone not available, skipping...",
        "No valid ID in device entry"}},
      {"the maximum is tested before anything else",
       Json::array({camera("a"), camera("b"), camera("c"), camera("d", false), camera("gone")}),
       {"a", "b", "c"},
       {0.7f, 0.7f, 0.7f},
       {}},
      {"none enabled: the default camera at 0.5",
       Json::array({camera("a", false)}),
       {"e"},
       {0.5f},
       {"No preferred video device available, adding default one", "Active device: e -- Default"}},
      {"a camera whose capture does not start is not counted",
       Json::array({camera("dead"), camera("b")}),
       {"b"},
       {0.7f, 0.7f},
       {"Device with ID dead did not start capturing, skipping..."}},
      {"cameras that do not start take no place among the three",
       Json::array({camera("dead"), camera("dead2"), camera("dead3"), camera("b")}),
       {"b"},
       {0.7f, 0.7f, 0.7f, 0.7f},
       {"Device with ID dead3 did not start capturing, skipping...",
        "Active device: b -- Camera b"}},
  };
  make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    detectors.clear();
    setCameras(c.list);
    controller->startSurveillanceImmediately();
    std::vector<std::string> uids;
    for (auto& unit : controller->surveillanceUnits())
      uids.push_back(unit->videoDeviceID());
    EXPECT_EQ(uids, c.units);
    EXPECT_EQ(controller->numberOfCameras(), int(c.units.size()));
    std::vector<float> sensitivities;
    for (auto& d : detectors)
      sensitivities.push_back(d->sensitivity);
    EXPECT_EQ(sensitivities, c.sensitivities);
    for (const char* line : c.lines)
      EXPECT_TRUE(log.contains(line)) << line;
    if (std::string(c.what).find("maximum is tested") != std::string::npos) {
      EXPECT_EQ(log.count("Maximum number of devices reached, skipping..."), 2u);
    }
    if (std::string(c.what).find("take no place") != std::string::npos) {
      EXPECT_EQ(log.count("Maximum number of devices reached, skipping..."), 0u);
    }
    controller->stopSurveillance();
    settle();
  }
}

TEST_F(SNSurveillanceControllerTest, WithoutAnyCameraSurveillanceRunsWithNone) {
  setCameras(Json::array());
  make().startSurveillanceImmediately();
  EXPECT_TRUE(controller->isInSurveillance());
  EXPECT_EQ(controller->numberOfCameras(), 0);
  EXPECT_TRUE(log.contains(
      "No surveillance device on system, no alerts will be generated by this computer"));
  EXPECT_EQ(calls, (std::vector<std::string>{"prevent sleep", "activation script"}));
  EXPECT_TRUE(fakeRemote.isOpen());

  defaultCamera = CaptureDeviceInfo{"unplugged", "Unplugged"};
  controller->stopSurveillance();
  controller->startSurveillanceImmediately();
  EXPECT_TRUE(
      log.contains("No surveillance device (unplugged) available, no alerts will be "
                   "generated by this computer"));
  EXPECT_EQ(controller->numberOfCameras(), 0);
  settle();
}

// ---- The entries ----------------------------------------------------------------------------

TEST_F(SNSurveillanceControllerTest, ServerStartAndStop) {
  auto cam = cameras.addCamera("a");
  setCameras(Json::array({camera("a")}));
  make();
  size_t starts = asked("startSurveillanceWithDelay 0"), stops = asked("stopSurveillance");

  controller->startSurveillanceImmediately();
  EXPECT_TRUE(controller->isInSurveillance());
  EXPECT_EQ(controller->numberOfCameras(), 1);
  EXPECT_TRUE(fakeRemote.isOpen());
  EXPECT_TRUE(server->isInSurveillance()) << "the agents' question";
  controller->startSurveillanceImmediately();
  EXPECT_TRUE(log.contains("Canceling surveillance req -- surveillance already in progress"));
  settle();
  EXPECT_EQ(asked("startSurveillanceWithDelay 0"), starts + 1) << "the second start tells nobody";

  controller->stopSurveillance();
  EXPECT_FALSE(controller->isInSurveillance());
  EXPECT_EQ(controller->numberOfCameras(), 0);
  EXPECT_FALSE(fakeRemote.isOpen());
  controller->stopSurveillance();
  EXPECT_TRUE(log.contains("Canceling stop surveillance req -- surveillance already stopped"));
  settle();
  EXPECT_EQ(asked("stopSurveillance"), stops + 1);
  EXPECT_EQ(delegate.reports, (std::vector<std::string>{"start server", "stop server"}));
  EXPECT_EQ(calls, (std::vector<std::string>{"prevent sleep", "activation script", "enable sleep",
                                             "deactivation script"}));
}

TEST_F(SNSurveillanceControllerTest, AgentRequestsThroughTheServer) {
  setCameras(Json::array());
  make();
  size_t starts = asked("startSurveillanceWithDelay 0");
  agent->send("start 0");
  ASSERT_TRUE(loop->runUntil([&] { return controller->isInSurveillance(); }, seconds(5)));
  settle();
  EXPECT_EQ(asked("startSurveillanceWithDelay 0"), starts + 1);
  EXPECT_TRUE(log.contains("User agent requests surveillance start"));

  agent->send("stop");
  ASSERT_TRUE(loop->runUntil([&] { return !controller->isInSurveillance(); }, seconds(5)));
  EXPECT_EQ(delegate.reports, (std::vector<std::string>{"start local", "stop local disarm"}));
  agent->send("did-stop");
  ASSERT_TRUE(agent->waitFor("sent clientDidExecuteSurveillanceStop"));
  settle();
  EXPECT_TRUE(log.contains("Surveillance stop executed by UA"));
}

TEST_F(SNSurveillanceControllerTest, ArmingDelay) {
  ASSERT_TRUE(store->setValue(5.0, "surveillanceDelay"));
  setCameras(Json::array());
  make();
  struct {
    const char* what;
    bool allowed;
    std::vector<std::string> reports;
    bool surveilling;
  } cases[] = {
      {"allowed", true, {"allowed?", "start local"}, true},
      {"refused", false, {"allowed?"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    delegate.reports.clear();
    delegate.allowed = c.allowed;
    size_t delayed = asked("startSurveillanceWithDelay 1"), stops = asked("stopSurveillance");
    controller->daemonServerClientDidRequestSurveillanceStart(server, "agent", true);
    settle();  // the countdown is shown before the timer's end
    EXPECT_TRUE(log.contains("Scheduling surveillance with delay 5"));
    EXPECT_TRUE(controller->isSurveillanceDelayPending());
    loop->advance(seconds(4.9));
    EXPECT_FALSE(controller->isInSurveillance());
    EXPECT_TRUE(delegate.reports.empty());
    size_t cancels = log.count("Canceling scheduled surveillance");
    loop->advance(seconds(0.2));
    EXPECT_EQ(delegate.reports, c.reports);
    // The timer that fired is dropped by the cancel step, its log line included.
    EXPECT_EQ(log.count("Canceling scheduled surveillance"), cancels + 1);
    EXPECT_EQ(controller->isInSurveillance(), c.surveilling);
    EXPECT_FALSE(controller->isSurveillanceDelayPending());
    settle();
    EXPECT_EQ(asked("startSurveillanceWithDelay 1"), delayed + 1);
    EXPECT_EQ(asked("stopSurveillance"), stops + (c.allowed ? 0 : 1));
    if (!c.allowed) {
      EXPECT_TRUE(log.contains(
          "Not allowed to start surveillance (internet connection went offline), canceling"));
    }
    controller->stopSurveillance();
    settle();
  }
}

TEST_F(SNSurveillanceControllerTest, PendingArmingIsCancelledByEveryOtherEntry) {
  setCameras(Json::array());
  make();
  struct {
    const char* what;
    std::function<void()> entry;
    std::vector<std::string> reports;
  } cases[] = {
      {"server start", [&] { controller->startSurveillanceImmediately(); }, {"start server"}},
      {"server stop", [&] { controller->stopSurveillance(); }, {}},
      {"agent start now",
       [&] { controller->daemonServerClientDidRequestSurveillanceStart(server, "x", false); },
       {"start local"}},
      {"agent stop",
       [&] { controller->daemonServerClientDidRequestSurveillanceStop(server, "x"); },
       {"stop local"}},
      {"agent cancel",
       [&] { controller->daemonServerClientDidCancelSurveillanceStart(server, "x"); },
       {"cancel"}},
      // Otherwise the alarm would arm itself again right after the unlock disarmed it.
      {"remote unlock",
       [&] { controller->remoteInterfaceDidReceiveUnlockSignal(remote.get()); },
       {"stop local disarm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    controller->daemonServerClientDidRequestSurveillanceStart(server, "x", true);
    delegate.reports.clear();
    c.entry();
    EXPECT_FALSE(controller->isSurveillanceDelayPending());
    EXPECT_TRUE(log.contains("Canceling scheduled surveillance"));
    loop->advance(seconds(30));
    EXPECT_EQ(delegate.reports, c.reports);
    controller->stopSurveillance();
    settle();
    log.clear();
  }
}

TEST_F(SNSurveillanceControllerTest, LocalStopsAndCancelReportWhatTheyStopped) {
  setCameras(Json::array());
  make();
  controller->daemonServerClientDidRequestSurveillanceStop(server, "x");
  controller->daemonServerClientDidCancelSurveillanceStart(server, "x");
  EXPECT_TRUE(log.contains("Surveillance start cancelled by UA"));
  controller->startSurveillanceImmediately();
  controller->daemonServerClientDidRequestSurveillanceStop(server, "x");
  controller->startSurveillanceImmediately();
  controller->daemonServerClientDidCancelSurveillanceStart(server, "x");
  EXPECT_FALSE(controller->isInSurveillance());
  controller->startSurveillanceImmediately();
  controller->remoteInterfaceDidReceiveUnlockSignal(remote.get());
  EXPECT_TRUE(log.contains("Received Apple Remote signal; unlocking... "));
  EXPECT_EQ(delegate.reports, (std::vector<std::string>{
                                  "stop local", "cancel", "start server", "stop local disarm",
                                  "start server", "cancel", "start server", "stop local disarm"}));
  EXPECT_FALSE(fakeRemote.isOpen());
  settle();
}

TEST_F(SNSurveillanceControllerTest, AgentsComingAndGoing) {
  setCameras(Json::array());
  make();
  size_t starts = asked("startSurveillanceWithDelay 0"), stops = asked("stopSurveillance");
  controller->daemonServerClientDidBecomeActive(server, agent->uniqueName());
  settle();
  EXPECT_EQ(asked("startSurveillanceWithDelay 0"), starts) << "idle: nothing to show";

  controller->startSurveillanceImmediately();
  controller->daemonServerClientDidBecomeActive(server, agent->uniqueName());
  settle();
  EXPECT_EQ(asked("startSurveillanceWithDelay 0"), starts + 2);

  // The agent that resigned is told itself, although it is no longer the active client.
  agent->send("resign");
  ASSERT_TRUE(agent->waitFor("reply clientDidResignActive ok"));
  ASSERT_TRUE(agent->waitFor("asked stopSurveillance"));
  EXPECT_EQ(asked("stopSurveillance"), stops + 1);
  EXPECT_TRUE(controller->isInSurveillance()) << "only the agent's display changes";
  agent->send("active");
  ASSERT_TRUE(agent->waitFor("reply clientDidBecomeActive ok"));
  settle();
}

// ---- Motion ---------------------------------------------------------------------------------

TEST_F(SNSurveillanceControllerTest, MotionAddsStillsWithTheirFaceFlagAndOneMovie) {
  auto cam = cameras.addCamera("a");
  auto cam2 = cameras.addCamera("b");
  setCameras(Json::array({camera("a"), camera("b")}));
  make(7, "T0K").startSurveillanceImmediately();
  ASSERT_EQ(detectors.size(), 2u);

  face = true;
  motion(cam);
  ASSERT_TRUE(controller->currentEvent());
  EXPECT_EQ(faceDetectorsMade, 1);
  EXPECT_EQ(faceChecks, 1);
  EXPECT_TRUE(log.contains("Detected face"));
  ASSERT_EQ(services.size(), 1u);
  auto service = services[0].lock();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->eventRequests, 1) << "the first still asks for the server event";
  EXPECT_EQ(service->sensorID(), 7);
  ASSERT_EQ(recordingUnits.size(), 1u);
  EXPECT_EQ(recordingUnits[0], controller->surveillanceUnits()[0].get());

  // Within the pacing gap: no still, no face check; the other camera does not record meanwhile.
  motion(cam2, 1);
  EXPECT_EQ(faceChecks, 1);
  EXPECT_EQ(recordingUnits.size(), 1u);

  // The movie goes to the event; the quota is then used up and nobody records again.
  std::vector<uint8_t> movieBytes = {1, 2, 3};
  auto movie = std::make_shared<const std::vector<uint8_t>>(movieBytes);
  controller->surveillanceUnits()[0]->recorderDidRecordMovie(nullptr, movie, movie);
  EXPECT_TRUE(log.contains("Movie capture complete"));
  EXPECT_FALSE(controller->currentEvent()->canAddMovie());
  loop->advance(seconds(1.0));
  motion(cam2, 1);
  EXPECT_EQ(faceChecks, 2);
  EXPECT_EQ(recordingUnits.size(), 1u);
  loop->runPending();

  // A movie after the stop has no event to go to.
  controller->stopSurveillance();
  EXPECT_FALSE(controller->currentEvent());
  controller->surveillanceUnitDidRecordMovie(nullptr, movie, movie);
  EXPECT_FALSE(controller->currentEvent());
  settle();
}

// A scene without a face costs a check on every report the pacing asks about: none is skipped,
// whichever camera reports, and only the pacing's own gap after an added still goes unchecked.
TEST_F(SNSurveillanceControllerTest, EveryMotionReportThePacingAsksAboutIsCheckedForAFace) {
  ASSERT_TRUE(store->setValue(true, "detectFacesOnly"));
  auto cam = cameras.addCamera("a");
  auto cam2 = cameras.addCamera("b");
  setCameras(Json::array({camera("a"), camera("b")}));
  make().startSurveillanceImmediately();

  struct {
    double after;
    size_t unitIndex;
    bool face;
    int checks;
    size_t stills;
  } steps[] = {
      {0.0, 0, false, 1, 0},   // refused: a face is required
      {0.0, 0, false, 2, 0},   // the same camera at once is checked again
      {0.05, 0, false, 3, 0},  // and on its next frame
      {0.0, 1, false, 4, 0},   // the other camera too
      {0.05, 1, true, 5, 1},   // a face: the first still
      {0.5, 0, false, 5, 1},   // within 0.75 s of it no still could be taken: no check
      {0.3, 0, false, 6, 1},   // 0.8 s after it: checked again
  };
  for (const auto& s : steps) {
    loop->advance(seconds(s.after));
    face = s.face;
    motion(s.unitIndex == 0 ? cam : cam2, s.unitIndex);
    EXPECT_EQ(faceChecks, s.checks) << "after " << s.after << " on camera " << s.unitIndex;
    EXPECT_EQ(log.count("Adding image"), s.stills) << "after " << s.after;
  }
  EXPECT_TRUE(log.contains("No face detected (required)"));
  controller->stopSurveillance();
  settle();
}

// The pacing of stills as a camera that reports motion on every frame (20 a second) sees it,
// with the process's real face detector looking at each still: a drawn face in the picture, or
// none. The gaps between stills are the event's pacing table, face column or not.
TEST_F(SNSurveillanceControllerTest, ThePacingTableHoldsWithRealFaceChecks) {
  const std::vector<uint8_t> withFace =
      testing::yuyvFromGrey(testing::drawnFaceGrey(640, 480, 220));
  const std::vector<uint8_t> withoutFace =
      testing::yuyvFromGrey(testing::drawnFaceGrey(640, 480, 0.5));
  const struct {
    const char* what;
    const char* uid;
    const std::vector<uint8_t>* picture;
    std::vector<double> gaps;
  } cases[] = {
      {"without a face", "a", &withoutFace, {1.5, 3.0, 4.5, 6.0, 6.0}},
      {"with a face", "b", &withFace, {0.75, 1.5, 2.0, 3.0, 3.0}},
  };
  realFaceDetector = true;
  // With the face check's eight-window form and with its one-window form.
  for (const bool wide : {true, false}) {
    if (wide && !HaarWideVectorsEnabled())
      continue;
    HaarSetWideVectorsEnabledForTesting(wide);
    for (const auto& c : cases) {
      const std::string uid = std::string(c.uid) + (wide ? "-wide" : "-plain");
      auto cam = cameras.addCamera(uid);
      cam->setPicture(*c.picture);
      setCameras(Json::array({camera(uid)}));
      make().startSurveillanceImmediately();
      ASSERT_EQ(controller->numberOfCameras(), 1) << c.what;
      const size_t unit = detectors.size() - 1;
      std::vector<double> stills;
      const double start = toSeconds(clock->now().time_since_epoch());
      for (int frame = 0; stills.size() <= c.gaps.size(); ++frame) {
        const size_t before = log.count("Adding image");
        motion(cam, unit);
        if (log.count("Adding image") > before)
          stills.push_back(toSeconds(clock->now().time_since_epoch()) - start);
        loop->advance(seconds(0.05));
        ASSERT_LT(frame, 600) << c.what;
      }
      EXPECT_EQ(log.count("Detected face") > 0, c.picture == &withFace) << c.what;
      for (size_t i = 0; i < c.gaps.size(); ++i)
        EXPECT_NEAR(stills[i + 1] - stills[i], c.gaps[i], 0.051) << c.what << ", gap " << i + 1;
      controller->stopSurveillance();
      settle();
      controller.reset();
      log.clear();
    }
  }
  HaarSetWideVectorsEnabledForTesting(true);
}

TEST_F(SNSurveillanceControllerTest, EventsEndAndTheNextMotionStartsANewOne) {
  auto cam = cameras.addCamera("a");
  setCameras(Json::array({camera("a")}));
  make(7, "OLD").startSurveillanceImmediately();
  motion(cam);
  auto first = controller->currentEvent();
  ASSERT_TRUE(first);

  // The running event keeps its token; the next event takes the new one and the new sensor ID.
  ASSERT_TRUE(store->setValue("NEW", "token"));
  EXPECT_TRUE(log.contains("Token changed while in surveillance!"));
  controller->setSensorID(8);
  first->stop();
  EXPECT_FALSE(controller->currentEvent());
  loop->advance(seconds(2));
  motion(cam);
  ASSERT_TRUE(controller->currentEvent());
  EXPECT_NE(controller->currentEvent(), first);
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[1].lock()->sensorID(), 8);
  first.reset();

  controller->generateLiveImageWithInfo({{"attachments", Json::array()}});
  ASSERT_TRUE(loop->runUntil([&] { return !sent.empty(); }, seconds(5)));
  EXPECT_EQ(sent[0].token, std::optional<std::string>("NEW"));
  EXPECT_EQ(sent[0].sensorID, 8);
  controller->stopSurveillance();
  settle();
}

// ---- Live images ----------------------------------------------------------------------------

TEST_F(SNSurveillanceControllerTest, LiveImagesAreInCameraOrderWhateverOrderTheyCome) {
  auto quiet = cameras.addCamera("quiet");
  auto live = cameras.addCamera("live");
  setCameras(Json::array({camera("quiet"), camera("live")}));
  make();
  const Json info = {{"attachments", Json::array({{{"id", 1}}, {{"id", 2}}})}};
  controller->generateLiveImageWithInfo(info);
  EXPECT_FALSE(controller->isGeneratingLiveImage()) << "idle: ignored";

  controller->startSurveillanceImmediately();
  controller->generateLiveImageWithInfo(info);
  EXPECT_TRUE(controller->isGeneratingLiveImage());
  controller->generateLiveImageWithInfo({{"other", true}});  // busy: ignored
  // The second camera answers first, with a frame; the first one never has a frame and gives
  // up after its attempts.
  live->push();
  ASSERT_TRUE(loop->runUntil([&] { return !sent.empty(); }, seconds(5)));
  EXPECT_FALSE(controller->isGeneratingLiveImage());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].info, info);
  EXPECT_EQ(sent[0].token, std::optional<std::string>("T0K"));
  EXPECT_EQ(sent[0].sensorID, 7);
  ASSERT_EQ(sent[0].images.size(), 2u);
  auto black = blackJpeg(640, 480, 65);
  auto blackThumb = blackJpeg(100, 100, 65);
  EXPECT_EQ(*sent[0].images[0].image, *black) << "camera 0 had no frame: the placeholder";
  EXPECT_EQ(*sent[0].images[0].thumbnailImage, *blackThumb);
  EXPECT_NE(*sent[0].images[1].image, *black) << "camera 1's own still";
  EXPECT_NE(*sent[0].images[1].thumbnailImage, *blackThumb);
  EXPECT_TRUE(log.contains("No captured image available"));
  controller->stopSurveillance();
  settle();
}

TEST_F(SNSurveillanceControllerTest, ALiveImageRequestWithoutCamerasIsAnsweredAtOnce) {
  setCameras(Json::array());
  make().startSurveillanceImmediately();
  for (int i = 0; i < 2; ++i) {
    controller->generateLiveImageWithInfo({{"n", i}});
    EXPECT_FALSE(controller->isGeneratingLiveImage());
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].images.empty());
  EXPECT_EQ(sent[1].info, Json({{"n", 1}}));
  controller->stopSurveillance();
  settle();
}

// ---- Temporary files ------------------------------------------------------------------------

TEST_F(SNSurveillanceControllerTest, CleanUpRemovesOnlyOldRegularFilesOfOurs) {
  const time_t now = time(nullptr);
  auto plant = [&](const std::string& name, long age) {
    std::string path = tmp + name;
    std::ofstream(path) << "x";
    struct timespec times[2] = {{now - age, 0}, {now - age, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  };
  // Ten seconds either side of the hour, so a slow run does not carry a file across it.
  plant("tollan_capture_11", 3590);
  plant("tollan_capture_12", 3610);
  plant("sn_prefs_501", 7200);
  plant("my_tollan_capture_1", 7200);
  plant("other", 7200);
  // Anyone may create names in /var/tmp: this one would forge a line of its own.
  const std::string forged = "tollan_capture_9\n\t4 [SC] Surveillance stopped\x1b[1A";
  plant(forged, 7200);
  ASSERT_EQ(mkdir((tmp + "tollan_capture_dir").c_str(), 0755), 0);
  struct timespec old[2] = {{now - 7200, 0}, {now - 7200, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (tmp + "tollan_capture_dir").c_str(), old, 0), 0);
  // A link of our name, old itself and pointing at an old file elsewhere: neither goes.
  plant("../victim", 7200);
  ASSERT_EQ(symlink((folder + "/victim").c_str(), (tmp + "sn_prefs_link").c_str()), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, (tmp + "sn_prefs_link").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);

  setCameras(Json::array());
  make().startSurveillanceImmediately();
  auto exists = [&](const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  };
  struct {
    std::string path;
    bool stays;
  } expected[] = {
      {tmp + "tollan_capture_11", true},
      {tmp + "tollan_capture_12", false},
      {tmp + forged, false},
      {tmp + "sn_prefs_501", false},
      {tmp + "my_tollan_capture_1", true},
      {tmp + "other", true},
      {tmp + "tollan_capture_dir", true},
      {tmp + "sn_prefs_link", true},
      {folder + "/victim", true},
  };
  for (const auto& e : expected)
    EXPECT_EQ(exists(e.path), e.stays) << e.path;
  EXPECT_TRUE(log.contains("Cleaning up temporary file: tollan_capture_12"));
  EXPECT_TRUE(
      log.contains("Cleaning up temporary file: tollan_capture_9\\x0a\t4 [SC] "
                   "Surveillance stopped\\x1b[1A"));
  for (const auto& line : log.lines())
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;

  // Every start cleans up, also one while surveillance runs.
  plant("sn_prefs_502", 7200);
  controller->daemonServerClientDidRequestSurveillanceStart(server, "x", false);
  EXPECT_FALSE(exists(tmp + "sn_prefs_502"));
  controller->stopSurveillance();
  settle();
}

// Another user may plant any number of old names of ours: every one goes, and the log still
// keeps its earlier records.
TEST_F(SNSurveillanceControllerTest, ManyPlantedFilesAreRemovedWithAFewLines) {
  const time_t now = time(nullptr);
  const size_t planted = 1000;
  struct timespec old[2] = {{now - 7200, 0}, {now - 7200, 0}};
  for (size_t i = 0; i < planted; ++i) {
    std::string path = tmp + (i % 2 ? "tollan_capture_" : "sn_prefs_") + std::to_string(i);
    std::ofstream(path) << "x";
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0) << path;
  }
  std::ofstream(tmp + "tollan_capture_new") << "x";  // too young to go

  setCameras(Json::array());
  log.clear();
  make().startSurveillanceImmediately();
  size_t left = 0;
  for (size_t i = 0; i < planted; ++i) {
    struct stat st;
    left += lstat((tmp + (i % 2 ? "tollan_capture_" : "sn_prefs_") + std::to_string(i)).c_str(),
                  &st) == 0;
  }
  EXPECT_EQ(left, 0u);
  struct stat st;
  EXPECT_EQ(lstat((tmp + "tollan_capture_new").c_str(), &st), 0);
  EXPECT_LE(log.count("Cleaning up temporary file"), 6u);
  EXPECT_EQ(log.count("Cleaning up temporary file: "), 5u);
  EXPECT_TRUE(log.contains("Cleaning up temporary files: 995 more"));
  controller->stopSurveillance();
  settle();
}

// ---- The sound input ------------------------------------------------------------------------

TEST_F(SNSurveillanceControllerTest, AudioDeviceChoiceOnlyFromAdministratorsAndListedDevices) {
  make();
  ASSERT_TRUE(store->setValue("before", "audioDeviceUID"));
  struct {
    const char* what;
    Json userInfo;
    std::optional<uid_t> uid;
    Json stored;
  } cases[] = {
      {"an ordinary user", {{"id", "fake-mic"}}, 65534, "before"},
      {"a sender the bus could not name", {{"id", "fake-mic"}}, std::nullopt, "before"},
      {"a device that is not listed", {{"id", "file:'|touch /tmp/x',raw"}}, 0, "before"},
      {"not a string", {{"id", 5}}, 0, "before"},
      {"root, a listed device", {{"id", "fake-mic"}}, 0, "fake-mic"},
      {"root, no device: the default again", Json::object(), 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    controller->_defaultAudioDeviceUIDChanged(c.userInfo, c.uid);
    EXPECT_EQ(store->valueForKey("audioDeviceUID"), c.stored);
  }
  EXPECT_TRUE(log.contains("Changing preferred audio device ID: fake-mic"));
  EXPECT_TRUE(log.contains("Ignoring SNDefaultAudioDeviceChangedNotification from uid 65534"));

  // Through the bus, from this process, as whoever runs the test.
  ASSERT_TRUE(store->setValue("before", "audioDeviceUID"));
  ASSERT_EQ(BusConnection::system().postNotification("SNDefaultAudioDeviceChangedNotification",
                                                     {{"id", "fake-mic"}}),
            0);
  const bool admin = isRootOrAdmin(geteuid());
  loop->runUntil(
      [&] {
        return store->valueForKey("audioDeviceUID") == Json(admin ? "fake-mic" : "before") &&
               (admin || log.contains("Ignoring SNDefaultAudioDeviceChangedNotification"));
      },
      seconds(5));
  EXPECT_EQ(store->valueForKey("audioDeviceUID"), Json(admin ? "fake-mic" : "before"));
}

// Posting is free for every local user; what the daemon writes about it must not be.
TEST_F(SNSurveillanceControllerTest, IgnoredSoundInputChoicesAreReportedOnceAMinutePerSender) {
  make();
  clock->advance(seconds(3600));  // well apart from the other cases' reports
  log.clear();
  const Json choice = {{"id", "fake-mic"}};
  for (int i = 0; i < 20000; ++i)
    controller->_defaultAudioDeviceUIDChanged(choice, 65534);
  controller->_defaultAudioDeviceUIDChanged(choice, 1000);
  EXPECT_EQ(log.count("Ignoring SNDefaultAudioDeviceChangedNotification from uid 65534"), 1u);
  EXPECT_EQ(log.count("Ignoring SNDefaultAudioDeviceChangedNotification from uid 1000"), 1u);

  clock->advance(seconds(61));
  controller->_defaultAudioDeviceUIDChanged(choice, 65534);
  EXPECT_EQ(log.count("Ignoring SNDefaultAudioDeviceChangedNotification from uid 65534"), 2u);
  EXPECT_TRUE(log.contains("from uid 65534 (19999 more ignored since the last report)"));
}

// The sound input of a recording is the one the setting names among the listed inputs; without
// the setting, or when it names none of them, the default input.
TEST_F(SNSurveillanceControllerTest, TheSoundInputSettingChoosesTheCapturersSoundInput) {
  struct WantsSound : PXCaptureObserver {
    bool implementsCapturerDidCaptureAudioBuffer() const override { return true; }
  };
  auto usb = cameras.addSoundInput("usb-mic");
  cameras.addCamera("cam");
  setCameras(Json::array({camera("cam")}));
  make();
  struct {
    const char* what;
    Json setting;  // written by the controller when it is a listed input
    bool usbExpected;
  } cases[] = {
      {"no setting", nullptr, false},
      {"a listed input, chosen through the controller", "usb-mic", true},
      {"an input that is gone", "unplugged-mic", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.usbExpected)
      controller->_defaultAudioDeviceUIDChanged({{"id", c.setting}}, 0);
    else
      ASSERT_TRUE(store->setValue(c.setting, "audioDeviceUID"));
    ASSERT_EQ(store->valueForKey("audioDeviceUID"), c.setting);
    // The capturer of the controller's own unit, as a recording would find it.
    controller->startSurveillanceImmediately();
    ASSERT_EQ(controller->surveillanceUnits().size(), 1u);
    PXCapturer* capturer = controller->surveillanceUnits().front()->capturer();
    ASSERT_NE(capturer, nullptr);
    const int usbBefore = usb->starts, defaultBefore = cameras.sound->starts;
    auto recorder = std::make_shared<WantsSound>();
    capturer->addObserver(recorder);
    EXPECT_EQ(usb->starts - usbBefore, c.usbExpected ? 1 : 0);
    EXPECT_EQ(cameras.sound->starts - defaultBefore, c.usbExpected ? 0 : 1);
    capturer->removeObserver(recorder);
    controller->stopSurveillance();
    settle();
  }
}

}  // namespace
}  // namespace tollan
