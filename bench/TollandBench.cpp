// tolland_bench: the unchanged daemon's figures over loopback, inside the sandbox (run it through
// bench/tolland-bench). The fake service, its push endpoint and the clip cameras are this
// process's; the daemon is a child whose log lines are read as they come.
//
// 1. Alarm cycles on one clip camera (a still room for 5 s, then a block that crosses it): armed
//    through a push "update", the first still at the service, disarmed. The daemon logs nothing
//    at the detector's report itself (its motion lines are at Trace, below its level), so the
//    report is placed at the first line that the report's own call chain writes once the still is
//    encoded, and the time the still's face check and encoding take is measured here, on the same
//    frame, and added: report -> first still = (that line -> the still's upload at the service)
//    + (face check and JPEG encoding). The first frame with motion is the capture's start (the
//    unit's start line) plus its time in the clip.
// 2. Three clip cameras of a still room with sensor noise: processor time per second and resident
//    memory of the daemon while it watches them, against the same daemon online but idle.
//
//   tolland_bench [--cycles N] [--watch-seconds S] [--echo]
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/bus/BusConnection.h"
#include "platform/capture/CaptureDevice.h"
#include "platform/capture/ClipCamera.h"
#include "platform/face/FaceDetector.h"
#include "platform/image/ArgbImage.h"
#include "platform/image/Jpeg.h"
#include "platform/runloop/RunLoop.h"
#include "testing/bus/ScopedSystemBus.h"
#include "testing/clips/TestClips.h"
#include "testing/e2e/TollandHarness.h"
#include "testing/fake_service/FakeAlertRoutes.h"
#include "testing/fake_service/FakePushEndpoint.h"
#include "testing/fake_service/FakeService.h"
#include "testing/loop/ScopedMainLoop.h"
#include "testing/sandbox/SandboxSupport.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace tollan;
using namespace tollan::e2e;
using fake::FakeAccount;
using fake::FakeService;

constexpr char kToken[] = "bench-token";
constexpr int kSensorID = 7;
constexpr double kEventTime = 5.0;
constexpr int kFps = 20;
// The block enters from the left edge at the event time; the next frame is the first with it.
constexpr double kFirstMotionFrameTime = kEventTime + 1.0 / kFps;

double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

[[noreturn]] void fail(const std::string& why, const DaemonProcess* daemon = nullptr) {
  fprintf(stderr, "tolland_bench: %s\n", why.c_str());
  if (daemon)
    fprintf(stderr, "---- the daemon's last lines\n%s", daemon->tail(80).c_str());
  exit(1);
}

clips::ClipSpec roomClip(clips::Scene scene) {
  clips::ClipSpec spec;
  spec.scene = scene;
  spec.seconds = 12;
  spec.eventTime = kEventTime;
  spec.fps = kFps;
  return spec;
}

void writeClip(const std::string& name, const clips::ClipSpec& spec) {
  std::filesystem::create_directories(TOLLAN_CLIP_CAMERA_DIR);
  std::string error;
  if (!clips::writeClip(spec, std::string(TOLLAN_CLIP_CAMERA_DIR) + "/" + name, &error))
    fail(error);
}

json camera(const std::string& name) {
  return {{"uid", "clip:" + name}, {"name", name}, {"enabled", true}, {"motionSensitivity", 0.5}};
}

// The daemon's work on the still between the report and the upload: the face check and the two
// JPEG encodings, on the clip's frame at the report as an ARGB image (median of 15).
double stillWorkMs(const clips::ClipSpec& spec, int frameIndex) {
  std::vector<uint8_t> rgb = clips::renderFrame(spec, frameIndex);
  auto image = std::make_shared<ArgbImage>(spec.width, spec.height);
  for (int y = 0; y < spec.height; ++y) {
    uint8_t* out = image->row(y);
    const uint8_t* in = rgb.data() + size_t(y) * size_t(spec.width) * 3;
    for (int x = 0; x < spec.width; ++x, out += 4, in += 3) {
      out[0] = 255;
      out[1] = in[0];
      out[2] = in[1];
      out[3] = in[2];
    }
  }
  FaceDetector detector;
  const int quality = jpegQualityFromFactor(0.65);
  std::vector<double> runs;
  for (int i = 0; i < 15; ++i) {
    auto start = std::chrono::steady_clock::now();
    detector.setImage(image);
    bool face = detector.hasFaceWithMinimumSize(0.1f);
    JpegData jpeg = encodeJpeg(*image, quality);
    JpegData thumb = encodeJpeg(aspectFillThumbnail(*image, 100), quality);
    runs.push_back(ms(std::chrono::steady_clock::now() - start));
    (void)face;
    (void)jpeg;
    (void)thumb;
  }
  return median(runs);
}

// Three loopback HTTPS requests in the order of a first still (event, attachment, upload), each on
// a fresh connection: the floor under the daemon's figure (median of 15).
double loopbackFloorMs(size_t stillBytes) {
  std::string still(stillBytes, 'x');
  std::string ca = std::string(std::getenv("TOLLAN_TEST_CERTS")) + "/ca.crt";
  auto request = [&](const std::string& method, const std::string& path, const std::string& body) {
    CURL* curl = curl_easy_init();
    std::string url = "https://" + std::string(TOLLAN_API_HOST) + "/" + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK)
      fail(std::string("loopback request failed: ") + curl_easy_strerror(code));
  };
  std::vector<double> runs;
  for (int i = 0; i < 15; ++i) {
    auto start = std::chrono::steady_clock::now();
    request("POST", "bench/event.json?token=" + std::string(kToken), "{}");
    request("POST", "bench/attachment.json?token=" + std::string(kToken), "{}");
    request("PUT", "bench/upload", still);
    runs.push_back(ms(std::chrono::steady_clock::now() - start));
  }
  return median(runs);
}

double ownCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What producing the frames alone costs: the same three clips decoded and delivered as the
// daemon asks for them (640 x 480 at 20 fps, ARGB or YUYV: a clip gives YUYV) to a handler that
// does nothing, in this process, in % of one core. A real camera's driver does this part for free.
double clipSupplyCpu(const std::vector<std::string>& uids, double seconds) {
  ClipCameraSystem clips(TOLLAN_CLIP_CAMERA_DIR);
  std::vector<std::shared_ptr<VideoCaptureDevice>> cameras;
  for (const std::string& uid : uids) {
    auto camera = clips.deviceWithUniqueID(uid);
    std::string error;
    if (!camera || !camera->open(&error) ||
        !camera->startCapture(
            {640, 480, 20, {kPixelFormatARGB, kPixelFormatYUVS}}, [](const VideoFrame&) {}, &error))
      fail("cannot run the clip " + uid + " here: " + error);
    cameras.push_back(camera);
  }
  double before = ownCpuSeconds();
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double cpu = ownCpuSeconds() - before;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& camera : cameras) {
    camera->stopCapture();
    camera->close();
  }
  return 100.0 * cpu / wall;
}

struct Bench {
  RunLoop loop;
  ScopedMainLoop mainLoop{loop};
  ScopedSystemBus systemBus{loop};
  BusConnection* bus = &systemBus.connection();
  std::unique_ptr<FakeService> service;
  std::shared_ptr<fake::FakeAlertRoutes> alerts;
  std::unique_ptr<fake::FakePushEndpoint> push;
  bool echo = false;

  Bench() {
    service = std::make_unique<FakeService>(sandbox::serviceOptions(/*plainPort=*/true));
    alerts = fake::FakeAlertRoutes::install(*service);
    push = std::make_unique<fake::FakePushEndpoint>(*service);
    service->addRoute("*", "bench/{what}", [](const fake::FakeRequest&, FakeService&) {
      return fake::FakeResponse::json({{"id", 1}});
    });
    json sensor = {{"id", kSensorID},
                   {"ethernet_id", sandbox::ethernetID()},
                   {"alarm_system_id", 4},
                   {"excluded", false},
                   {"status", 1}};
    service->addAccount(
        FakeAccount{"bench@example.com", "pw", kToken,
                    json::array({{{"id", 4}, {"switch_status", false}, {"sensors", {sensor}}}})});
    std::string error;
    if (!service->start(&error))
      fail(error);
  }

  void setAlarm(bool on) {
    service->updateAccount(kToken,
                           [on](FakeAccount& a) { a.alarmSystems[0]["switch_status"] = on; });
    if (!push->send(R"({"action":"update"})"))
      fail("no push connection to send the update over");
  }

  void startOnline(DaemonProcess& daemon, const json& cameras) {
    removeSettings();
    if (!writeSettings({{"token", kToken},
                        {"serverSensorID", kSensorID},
                        {"serverAlarmSystemID", 4},
                        {"videoDevices", cameras},
                        {"maxNSecondsPerMovie", 2}}))
      fail("cannot write the settings");
    NotificationLog notifications(*bus);
    std::string error;
    if (!daemon.start(&error, echo))
      fail(error);
    if (!notifications.waitForDaemonStatus(loop, 2, 30s))
      fail("the daemon did not come online", &daemon);
    loop.runUntil([&] { return push->openConnectionCount() > 0; }, 10s);
  }

  size_t requests(const char* method, const char* path) {
    return service->requests(method, path).size();
  }
};

}  // namespace

int main(int argc, char** argv) {
  int cycles = 5;
  double watchSeconds = 10;
  bool echo = false;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--cycles") && i + 1 < argc)
      cycles = std::max(1, atoi(argv[++i]));
    else if (!strcmp(argv[i], "--watch-seconds") && i + 1 < argc)
      watchSeconds = std::max(2.0, atof(argv[++i]));
    else if (!strcmp(argv[i], "--echo"))
      echo = true;
    else
      fail("usage: tolland_bench [--cycles N] [--watch-seconds S] [--echo]");
  }
  if (!std::getenv("TOLLAN_SANDBOX"))
    fail("run me in the sandbox: bench/tolland-bench");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Bench bench;
  bench.echo = echo;

  // ---- 1. Motion report -> first still, first motion frame -> report -------------------------
  std::filesystem::remove_all(TOLLAN_CLIP_CAMERA_DIR);
  const clips::ClipSpec moving = roomClip(clips::Scene::kMovingBlock);
  writeClip("room.mp4", moving);
  std::vector<double> lineToStill, frameToLine;
  size_t stillBytes = 0;
  {
    DaemonProcess daemon(TOLLAN_DAEMON_PATH);
    bench.startOnline(daemon, json::array({camera("room.mp4")}));
    for (int c = 0; c < cycles; ++c) {
      size_t from = daemon.lineCount();
      size_t logFrom = bench.service->requestCount();
      size_t deactivations = bench.requests("POST", "sensors/7/confirm_deactivation");
      bench.setAlarm(true);
      size_t at = 0;
      auto unit = daemon.waitForLine(bench.loop, ": starting surveillance", 15s, from, &at);
      if (!unit)
        fail("surveillance did not start", &daemon);
      std::optional<DaemonLine> marker;
      bench.loop.runUntil(
          [&] {
            for (const DaemonLine& line : daemon.lines())
              if (line.time >= unit->time &&
                  (line.text.find("No event ID set yet") != std::string::npos ||
                   line.text.find("Starting movie recording") != std::string::npos)) {
                marker = line;
                return true;
              }
            return false;
          },
          30s);
      if (!marker)
        fail("no motion was reported", &daemon);
      std::optional<fake::FakeRequest> still;
      bench.loop.runUntil(
          [&] {
            auto log = bench.service->requests();
            for (size_t i = logFrom; i < log.size(); ++i)
              if (log[i].method == "PUT" && log[i].path.starts_with("uploads/") &&
                  log[i].path.ends_with("/data")) {
                still = log[i];
                return true;
              }
            return false;
          },
          15s);
      if (!still)
        fail("no still arrived", &daemon);
      stillBytes = still->body.size();
      lineToStill.push_back(ms(still->received - marker->time));
      frameToLine.push_back(ms(marker->time - unit->time) - kFirstMotionFrameTime * 1000);
      bench.setAlarm(false);
      if (!bench.loop.runUntil(
              [&] {
                return bench.requests("POST", "sensors/7/confirm_deactivation") > deactivations;
              },
              15s))
        fail("surveillance did not stop", &daemon);
      bench.loop.runFor(1s);  // the recorder's last frames and uploads
    }
    daemon.stop();
  }
  const int reportFrame =
      int(std::lround((kFirstMotionFrameTime + median(frameToLine) / 1000) * kFps));
  const double stillWork = stillWorkMs(moving, reportFrame);
  const double floor = loopbackFloorMs(stillBytes);

  // ---- 2. Three cameras: processor time and memory ------------------------------------------
  std::filesystem::remove_all(TOLLAN_CLIP_CAMERA_DIR);
  json cameras = json::array();
  for (int i = 1; i <= 3; ++i) {
    clips::ClipSpec spec = roomClip(clips::Scene::kStillWithNoise);
    spec.seed = uint32_t(i);
    writeClip("room" + std::to_string(i) + ".mp4", spec);
    cameras.push_back(camera("room" + std::to_string(i) + ".mp4"));
  }
  DaemonProcess daemon(TOLLAN_DAEMON_PATH);
  bench.startOnline(daemon, cameras);
  auto measure = [&](double seconds) {
    auto before = processUsage(daemon.pid());
    auto start = std::chrono::steady_clock::now();
    bench.loop.runFor(tollan::seconds(seconds));
    auto after = processUsage(daemon.pid());
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!before || !after)
      fail("cannot read the daemon's /proc figures", &daemon);
    return std::make_pair(100.0 * (after->cpuSeconds - before->cpuSeconds) / wall, *after);
  };
  bench.loop.runFor(2s);
  auto [idleCpu, idleUsage] = measure(5);
  bench.setAlarm(true);
  size_t from = 0;
  for (int i = 0; i < 3; ++i)
    if (!daemon.waitForLine(bench.loop, ": starting surveillance", 15s, from, &from))
      fail("not every camera started", &daemon);
    else
      ++from;
  bench.loop.runFor(3s);  // past the detectors' warm-up
  auto [watchCpu, watchUsage] = measure(watchSeconds);
  const size_t motionLines = daemon.count("Starting movie recording");
  bench.setAlarm(false);
  bench.loop.runFor(1s);
  daemon.stop();
  std::vector<std::string> uids;
  for (const auto& c : cameras)
    uids.push_back(c["uid"].get<std::string>());
  const double supplyCpu = clipSupplyCpu(uids, watchSeconds);

  const double report = median(lineToStill) + stillWork;
  printf(
      "tolland over loopback in the sandbox (%d alarm cycles on one clip camera; %.0f s watching "
      "three)\n",
      cycles, watchSeconds);
  printf("  motion report -> first still at the service   %7.1f ms   goal < 150 ms   %s\n", report,
         report < 150 ? "met" : "MISSED");
  printf("      report line -> still upload (median)      %7.1f ms   (cycles:",
         median(lineToStill));
  for (double v : lineToStill)
    printf(" %.1f", v);
  printf(")\n");
  printf("      face check and JPEG encoding, measured here %5.1f ms\n", stillWork);
  printf("      baseline: 3 fresh loopback HTTPS requests %7.1f ms   ratio %.2f\n", floor,
         median(lineToStill) / floor);
  printf("  first motion frame -> report (median)         %7.1f ms   (reported, no goal; cycles:",
         median(frameToLine) - stillWork);
  for (double v : frameToLine)
    printf(" %.0f", v - stillWork);
  printf(")\n");
  printf(
      "  processor time watching three clip cameras    %7.2f %% of one core   goal < 5 %%   %s\n",
      watchCpu, watchCpu < 5 ? "met" : "MISSED");
  // Idle is often below the clock tick's resolution; a ratio to it says nothing then.
  printf("      baseline: online, not watching            %7.2f %%\n", idleCpu);
  printf("      baseline: the three clips' frames alone   %7.2f %%   ratio %.1f\n", supplyCpu,
         supplyCpu > 0 ? watchCpu / supplyCpu : 0.0);
  printf(
      "  resident memory watching three clip cameras   %7.1f MB (peak %.1f MB)   goal < 80 MB   "
      "%s\n",
      watchUsage.residentKB / 1024.0, watchUsage.peakKB / 1024.0,
      watchUsage.residentKB < 80 * 1024 ? "met" : "MISSED");
  printf("      baseline: online, not watching            %7.1f MB\n",
         idleUsage.residentKB / 1024.0);
  if (motionLines > 0)
    printf("  note: motion was reported %zu times on the still cameras\n", motionLines);
  return 0;
}
