// The real, unchanged `tolland` inside the sandbox, against the fake service on 127.0.0.1:443
// (REST and the push channel), a clip camera, the test agent and the sandbox's system bus. Each
// case starts a daemon of its own on fresh settings and watches what other processes would see:
// the broadcasts, the requests at the service, the agent's calls and the daemon's log lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bus/BusConnection.h"
#include "platform/image/Jpeg.h"
#include "platform/plist/Plist.h"
#include "platform/power/testing/FakeLogind.h"
#include "platform/runloop/RunLoop.h"
#include "testing/agent/TestAgent.h"
#include "testing/clips/TestClips.h"
#include "testing/e2e/TollandFixture.h"
#include "testing/e2e/TollandHarness.h"
#include "testing/fake_service/FakeAlertRoutes.h"
#include "testing/fake_service/FakeService.h"
#include "testing/sandbox/SandboxSupport.h"

namespace tollan::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using fake::FakeAlertAttachment;
using fake::FakeAlertRoutes;
using fake::FakeRequest;
using fake::FakeService;

constexpr char kClip[] = "room.mp4";

// A still room for 5 s (the motion detector's warm-up is done well before), then a textured block
// that crosses it; 12 s, so that a case ends before the clip starts over.
bool writeRoomClip(std::string* error) {
  std::filesystem::create_directories(TOLLAN_CLIP_CAMERA_DIR);
  clips::ClipSpec spec;
  spec.scene = clips::Scene::kMovingBlock;
  spec.seconds = 12;
  spec.eventTime = 5;
  return clips::writeClip(spec, std::string(TOLLAN_CLIP_CAMERA_DIR) + "/" + kClip, error);
}

bool isJpeg(const std::string& bytes) {
  return bytes.size() > 4 && bytes.compare(0, 2, "\xff\xd8") == 0 &&
         bytes.compare(bytes.size() - 2, 2, "\xff\xd9") == 0;
}

// What FFmpeg makes of a movie file's bytes.
struct MovieInfo {
  std::string format;
  int videoPackets = 0;
  double seconds = 0;
};

std::optional<MovieInfo> readMovie(const std::string& bytes) {
  std::string path = "/run/tollan-e2e-movie.mp4";
  std::ofstream(path, std::ios::binary) << bytes;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) {
    unlink(path.c_str());
    return std::nullopt;
  }
  MovieInfo info;
  int stream = -1;
  if (avformat_find_stream_info(format, nullptr) >= 0)
    stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  AVPacket* packet = av_packet_alloc();
  while (stream >= 0 && av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == stream)
      ++info.videoPackets;
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  info.format = format->iformat ? format->iformat->name : "";
  if (format->duration > 0)
    info.seconds = double(format->duration) / AV_TIME_BASE;
  avformat_close_input(&format);
  unlink(path.c_str());
  return info;
}

class TollandEndToEndTest : public TollandFixture {
 protected:
  void SetUp() override {
    TollandFixture::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    notifications = std::make_unique<NotificationLog>(*bus);
    std::filesystem::remove_all(TOLLAN_CLIP_CAMERA_DIR);
  }

  void addRoutes(FakeService& service) override { alerts = FakeAlertRoutes::install(service); }

  void TearDown() override {
    if (!sandbox::isInside())
      return;
    bool ran = daemon.pid() > 0;
    if (ran) {
      EXPECT_TRUE(daemon.isRunning()) << "the daemon ended by itself:\n" << daemon.tail();
    }
    daemon.stop();
    EXPECT_EQ(daemon.count("T0ken+of"), 0u) << "the token reached a log line";
    if (HasFailure())
      std::cerr << "---- the daemon's last lines\n" << daemon.tail(120);
    notifications.reset();
    TollandFixture::TearDown();
  }

  std::vector<FakeAlertAttachment> completed(const std::string& kind) const {
    std::vector<FakeAlertAttachment> out;
    for (const FakeAlertAttachment& a : alerts->attachments())
      if (a.kind == kind && a.completions > 0)
        out.push_back(a);
    return out;
  }

  std::unique_ptr<NotificationLog> notifications;
  std::shared_ptr<FakeAlertRoutes> alerts;
};

TEST_F(TollandEndToEndTest, FirstStartWithoutAccountIsOfflineThenSignedOutAndResendsOnRequest) {
  ASSERT_TRUE(writeSettings(json::object()));
  startDaemon();
  ASSERT_TRUE(notifications->waitForDaemonStatus(loop, 6, 20s)) << daemon.tail();
  loop.runFor(300ms);
  EXPECT_EQ(notifications->daemonStatuses(), (std::vector<int>{3, 6}));
  auto first = notifications->entries(kDaemonStatusNotification).front().notification;
  EXPECT_EQ(first.userInfo,
            json({{"SNSensorDaemonStatusKey", 3}, {"SNServerSensorStatus", kNoServerStatus}}));
  EXPECT_EQ(first.senderUid, std::optional<uid_t>(0));
  EXPECT_EQ(daemon.count(") started"), 1u) << "the start line";
  EXPECT_TRUE(push->logins().empty());

  // Whoever asks gets exactly one broadcast of the current values, though nothing changed.
  ASSERT_EQ(bus->postNotification(kResendNotification), 0);
  EXPECT_TRUE(notifications->waitForCount(loop, kDaemonStatusNotification, 3, 5s));
  loop.runFor(500ms);
  EXPECT_EQ(notifications->daemonStatuses(), (std::vector<int>{3, 6, 6}));
}

TEST_F(TollandEndToEndTest, WithATokenGoesOnlineAndIdentifiesItself) {
  ASSERT_TRUE(writeSettings(signedIn()));
  startDaemon();
  ASSERT_TRUE(notifications->waitForDaemonStatus(loop, 2, 30s)) << daemon.tail();
  // Identifying (1), the push channel up while the identification is confirmed (0), online (2).
  std::vector<int> statuses = notifications->daemonStatuses();
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses.front(), 3);
  EXPECT_EQ(statuses.back(), 2);
  EXPECT_EQ(statuses[statuses.size() - 2], 0);

  json settings = readSettings();
  EXPECT_EQ(settings.value("serverSensorID", json()), kSensorID);
  EXPECT_EQ(settings.value("serverAlarmSystemID", json()), kAlarmSystemID);
  ASSERT_TRUE(waitForLogins(1));
  auto logins = push->logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].clientID, "com.kelvane.tollan.sensor.7");
  EXPECT_EQ(logins[0].credentials, kToken);
  // Identified before the push channel and confirmed while it is up, then the status fetched.
  EXPECT_GE(waitForRequests("GET", "alarm_systems.json", 3).size(), 3u);
  // The fetched status goes out at once, and a broadcast carries the sensor's status from then on.
  auto carriesServerStatus = [&] {
    auto entries = notifications->entries(kDaemonStatusNotification);
    return !entries.empty() &&
           entries.back().notification.userInfo ==
               json({{"SNSensorDaemonStatusKey", 2}, {"SNServerSensorStatus", 1}});
  };
  EXPECT_TRUE(loop.runUntil(carriesServerStatus, 10s));
  size_t broadcasts = notifications->entries(kDaemonStatusNotification).size();
  ASSERT_EQ(bus->postNotification(kResendNotification), 0);
  ASSERT_TRUE(notifications->waitForCount(loop, kDaemonStatusNotification, broadcasts + 1, 5s));
  EXPECT_TRUE(carriesServerStatus());
}

TEST_F(TollandEndToEndTest, DroppedPushConnectionIsBackOnlineWithinTheBackOff) {
  ASSERT_TRUE(writeSettings(
      signedIn({{"serverSensorID", kSensorID}, {"serverAlarmSystemID", kAlarmSystemID}})));
  startDaemon();
  ASSERT_TRUE(notifications->waitForDaemonStatus(loop, 2, 30s)) << daemon.tail();
  ASSERT_TRUE(waitForLogins(1));
  notifications->clear();

  ASSERT_TRUE(push->drop());
  auto dropped = std::chrono::steady_clock::now();
  ASSERT_TRUE(notifications->waitForDaemonStatus(loop, 3, 10s)) << "offline once the link broke";
  ASSERT_TRUE(notifications->waitForDaemonStatus(loop, 2, 10s)) << daemon.tail();
  // A channel that was online for less than a minute waits the current delay (0.5 s after a
  // reset) before the next attempt; one more login and back online well within a few seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 5s);
  EXPECT_TRUE(waitForLogins(2));
  EXPECT_EQ(push->openConnectionCount(), 1u);
}

TEST_F(TollandEndToEndTest, PushUpdatesStartAndStopSurveillanceAndMotionUploadsAnEvent) {
  std::string error;
  ASSERT_TRUE(writeRoomClip(&error)) << error;
  json camera = {{"uid", std::string("clip:") + kClip},
                 {"name", "Room"},
                 {"enabled", true},
                 {"motionSensitivity", 0.5}};
  ASSERT_TRUE(writeSettings(signedIn({{"serverSensorID", kSensorID},
                                      {"serverAlarmSystemID", kAlarmSystemID},
                                      {"videoDevices", {camera}},
                                      {"maxNSecondsPerMovie", 3}})));
  startDaemon();
  ASSERT_TRUE(notifications->waitForDaemonStatus(loop, 2, 30s)) << daemon.tail();
  ASSERT_TRUE(waitForLogins(1));
  TestAgent agent(loop);
  ASSERT_TRUE(agent.isReady()) << agent.error();
  agent.send("register");
  ASSERT_TRUE(agent.waitFor("reply registerClient ok"));
  agent.send("active");
  ASSERT_TRUE(agent.waitFor("reply clientDidBecomeActive"));

  // The alarm armed on the service: the push "update" starts surveillance at once.
  setAlarm(true);
  ASSERT_TRUE(push->send(R"({"action":"update"})"));
  ASSERT_EQ(waitForRequests("POST", "sensors/7/confirm_activation", 1).size(), 1u) << daemon.tail();
  std::optional<json> cameraCount;
  loop.runUntil(
      [&] {
        for (const FakeRequest& r : service->requests("PUT", "sensors/7.json"))
          if (r.json().contains("sensor") && r.json()["sensor"].contains("camera_count"))
            cameraCount = r.json()["sensor"]["camera_count"];
        return cameraCount.has_value();
      },
      10s);
  EXPECT_EQ(cameraCount, std::optional<json>(1)) << "the camera count goes with the activation";
  EXPECT_EQ(daemon.count("Starting surveillance..."), 1u);
  EXPECT_TRUE(agent.waitFor("asked startSurveillanceWithDelay 0"));

  // The block enters after 5 s: an event with stills and one movie of at most 3 s.
  ASSERT_TRUE(loop.runUntil([&] { return !completed("movie").empty(); }, 40s))
      << "no movie arrived\n"
      << daemon.tail();
  ASSERT_EQ(alerts->events().size(), 1u);
  EXPECT_EQ(alerts->events()[0].sensorID, kSensorID);
  std::vector<FakeAlertAttachment> stills = completed("image");
  ASSERT_FALSE(stills.empty());
  for (const FakeAlertAttachment& still : stills) {
    EXPECT_TRUE(still.completedWithBothParts);
    ASSERT_TRUE(still.data && still.thumbnail);
    EXPECT_TRUE(isJpeg(*still.data));
    int w = 0, h = 0;
    ASSERT_TRUE(jpegSize(reinterpret_cast<const uint8_t*>(still.thumbnail->data()),
                         still.thumbnail->size(), &w, &h));
    EXPECT_EQ(w, 100);
    EXPECT_EQ(h, 100);
  }
  FakeAlertAttachment movie = completed("movie").front();
  ASSERT_TRUE(movie.data && movie.thumbnail);
  EXPECT_EQ(movie.data->compare(4, 4, "ftyp"), 0) << "an MPEG-4 file begins with its ftyp box";
  std::optional<MovieInfo> info = readMovie(*movie.data);
  ASSERT_TRUE(info) << "FFmpeg cannot open the movie";
  EXPECT_NE(info->format.find("mp4"), std::string::npos) << info->format;
  EXPECT_GT(info->videoPackets, 0);
  EXPECT_GT(info->seconds, 1.0);
  EXPECT_LT(info->seconds, 4.0) << "the movie is as long as \"maxNSecondsPerMovie\" allows";
  EXPECT_TRUE(isJpeg(*movie.thumbnail));

  // Disarmed on the service: surveillance stops and the deactivation is confirmed.
  setAlarm(false);
  ASSERT_TRUE(push->send(R"({"action":"update"})"));
  ASSERT_EQ(waitForRequests("POST", "sensors/7/confirm_deactivation", 1).size(), 1u)
      << daemon.tail();
  EXPECT_TRUE(daemon.waitForLine(loop, "Stopping surveillance...", 5s));
  EXPECT_TRUE(agent.waitFor("asked stopSurveillance"));
  loop.runFor(1s);
  size_t movies = 0;
  for (const FakeAlertAttachment& a : alerts->attachments())
    movies += a.kind == "movie";
  EXPECT_EQ(movies, 1u) << "one movie per event";
  EXPECT_EQ(alerts->events().size(), 1u);
}

// What a hostile service can send: a push payload and an answer nested far deeper than any of the
// service's. The daemon lives on and refuses both texts as unparseable.
TEST_F(TollandEndToEndTest, DeeplyNestedTextsFromTheServiceAreRefusedAndTheDaemonLivesOn) {
  ASSERT_TRUE(writeSettings(
      signedIn({{"serverSensorID", kSensorID}, {"serverAlarmSystemID", kAlarmSystemID}})));
  startDaemon();
  ASSERT_TRUE(notifications->waitForDaemonStatus(loop, 2, 30s)) << daemon.tail();
  ASSERT_TRUE(waitForLogins(1));

  std::string info;
  for (int i = 0; i < 100000; ++i)
    info += "{\"a\":";
  info += "1" + std::string(100000, '}');
  ASSERT_TRUE(push->send("{\"action\":\"create_image\",\"info\":" + info + "}"));
  EXPECT_TRUE(daemon.waitForLine(loop, "Received unknown message", 10s)) << daemon.tail();

  const size_t lookups = service->requests("GET", "alarm_systems.json").size();
  service->script(
      "GET", "alarm_systems.json",
      {{fake::FakeResponse::withStatus(200, std::string(200000, '[') + std::string(200000, ']')),
        0}});
  ASSERT_TRUE(push->send("{\"action\":\"update\"}"));
  EXPECT_GT(waitForRequests("GET", "alarm_systems.json", lookups + 1).size(), lookups);
  loop.runFor(1s);
  EXPECT_TRUE(daemon.isRunning()) << daemon.tail();
  EXPECT_EQ(push->openConnectionCount(), 1u) << "the push channel stays up";
}

// Three answers of 100 MB that are not JSON, where the list of alarm systems belongs: each is
// refused at the body limit, so the daemon neither holds one whole nor writes it to its log, and
// the log buffer keeps its earlier records.
TEST_F(TollandEndToEndTest, HugeAnswersAreRefusedWithoutTheirMemoryAndKeepTheLog) {
  // The log buffer as this daemon writes it, without the records of earlier cases.
  for (const char* path : {"/var/log/tollan/tolland0.log", "/var/log/tollan/tolland.log"})
    unlink(path);
  ASSERT_TRUE(writeSettings(
      signedIn({{"serverSensorID", kSensorID}, {"serverAlarmSystemID", kAlarmSystemID}})));
  startDaemon();
  ASSERT_TRUE(notifications->waitForDaemonStatus(loop, 2, 30s)) << daemon.tail();
  ASSERT_TRUE(waitForLogins(1));
  std::optional<ProcessUsage> before = processUsage(daemon.pid());
  ASSERT_TRUE(before);

  // With the length announced, and chunked, without one: the transfer ends at the limit.
  for (bool chunked : {false, true}) {
    const size_t lookups = service->requests("GET", "alarm_systems.json").size();
    fake::FakeResponse huge = fake::FakeResponse::withStatus(200, std::string(100'000'000, 'x'));
    huge.contentType = "text/html";
    huge.chunked = chunked;
    service->script("GET", "alarm_systems.json", {{huge, 3}});
    ASSERT_TRUE(push->send("{\"action\":\"update\"}"));
    // The status request's first three attempts meet them, the fourth the real list.
    EXPECT_GE(waitForRequests("GET", "alarm_systems.json", lookups + 4, 30s).size(), lookups + 4);
    ASSERT_TRUE(daemon.waitForLine(loop, "Confirming sensor change", 10s,
                                   daemon.lineCount() > 0 ? daemon.lineCount() - 1 : 0))
        << daemon.tail();
  }
  ASSERT_TRUE(daemon.isRunning()) << daemon.tail();
  std::optional<ProcessUsage> after = processUsage(daemon.pid());
  ASSERT_TRUE(after);

  size_t stderrBytes = 0;
  size_t longestLine = 0;
  for (const DaemonLine& line : daemon.lines()) {
    stderrBytes += line.text.size() + 1;
    longestLine = std::max(longestLine, line.text.size());
  }
  // The log buffer: length-framed records, tolland0.log the older half.
  size_t records = 0, bufferBytes = 0, largestRecord = 0;
  bool keepsTheStart = false;
  for (const char* path : {"/var/log/tollan/tolland0.log", "/var/log/tollan/tolland.log"}) {
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bufferBytes += data.size();
    keepsTheStart = keepsTheStart || data.find(") started") != std::string::npos;
    for (size_t at = 0; at + 4 <= data.size();) {
      const auto* b = reinterpret_cast<const unsigned char*>(data.data() + at);
      const size_t n = (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | b[3];
      ++records;
      largestRecord = std::max(largestRecord, n + 4);
      at += 4 + n;
    }
  }
  std::cout << "daemon VmHWM " << before->peakKB << " kB before, " << after->peakKB
            << " kB after; VmRSS " << after->residentKB << " kB; stderr " << stderrBytes
            << " bytes, longest line " << longestLine << "; log buffer " << bufferBytes
            << " bytes in " << records << " records, largest " << largestRecord << " bytes\n";
  RecordProperty("peakKB", std::to_string(after->peakKB));
  RecordProperty("logBufferRecords", std::to_string(records));
  // AddressSanitizer keeps freed blocks in quarantine for a while, its own 256 MiB included.
#if defined(__SANITIZE_ADDRESS__)
  const long allowedGrowthKB = 400 * 1024;
#else
  const long allowedGrowthKB = 64 * 1024;
#endif
  EXPECT_LT(after->peakKB - before->peakKB, allowedGrowthKB) << "no answer held whole";
  EXPECT_LT(longestLine, 16u * 1024);
  EXPECT_LT(largestRecord, 16u * 1024);
  EXPECT_TRUE(keepsTheStart) << "the earlier records are still there";
}

// A local user hands a connection to a process that ends, until the old process ID names a
// process of the owner's session: logind then answers with the owner's active session, which is
// not the caller's. The claim is refused, and the caller's requests reach nothing.
TEST_F(TollandEndToEndTest, AProcessIDNowInTheOwnersSessionMakesNoOtherUserActive) {
  if (geteuid() != 0)
    GTEST_SKIP() << "an agent of another user needs root";
  ASSERT_TRUE(writeSettings(json::object()));
  startDaemon();
  ASSERT_TRUE(notifications->waitForDaemonStatus(loop, 6, 20s)) << daemon.tail();
  FakeLogind logind(loop);
  if (!logind.isRunning())  // a bus configured like Debian's lets only logind's policy own it
    GTEST_SKIP() << logind.error();
  TestAgent::Options ownerOptions;
  ownerOptions.username = "owner";
  TestAgent owner(loop, ownerOptions);
  ASSERT_TRUE(owner.isReady()) << owner.error();
  logind.addSession("c1", owner.pid(), true);  // root's session, active on seat0
  owner.send("register");
  ASSERT_TRUE(owner.waitFor("reply registerClient ok")) << daemon.tail();
  ASSERT_TRUE(daemon.waitForLine(loop, "Client (owner) became active", 5s)) << daemon.tail();

  TestAgent::Options options;
  options.username = "nobody";
  options.uid = 65534;
  options.gid = 65534;
  TestAgent other(loop, options);
  ASSERT_TRUE(other.isReady()) << other.error();
  logind.addSession("c1", other.pid(), true);  // the reused number: logind names c1 for it
  logind.setSessionUser("c1", 0);
  other.send("register");
  ASSERT_TRUE(other.waitFor("reply registerClient ok")) << daemon.tail();
  other.send("active");
  EXPECT_TRUE(
      other.waitFor("reply clientDidBecomeActive error org.freedesktop.DBus.Error.AccessDenied"))
      << daemon.tail();
  EXPECT_TRUE(daemon.waitForLine(
      loop, "(uid 65534) is not the user of the session its process ID names (uid 0)", 5s))
      << daemon.tail();
  other.send("stop");
  EXPECT_TRUE(other.waitFor("reply stopSurveillanceForClient ok"));
  owner.send("in-surveillance");
  EXPECT_TRUE(owner.waitFor("reply isInSurveillance"));
  EXPECT_EQ(daemon.count("Client (nobody) became active"), 0u);
  EXPECT_EQ(daemon.count("wants surveillance stop"), 0u);
  EXPECT_TRUE(
      service->requests("POST", "alarm_systems/" + std::to_string(kAlarmSystemID) + "/disarm")
          .empty());
}

// The agent of an ordinary user, on the bus under the shipped policy.
TEST_F(TollandEndToEndTest, AnUnprivilegedAgentRegistersAndIsCalledBack) {
  ASSERT_TRUE(writeSettings(json::object()));
  startDaemon();
  ASSERT_TRUE(notifications->waitForDaemonStatus(loop, 6, 20s)) << daemon.tail();
  TestAgent::Options options;
  options.username = "nobody";
  options.uid = 65534;
  options.gid = 65534;
  TestAgent agent(loop, options);
  ASSERT_TRUE(agent.isReady()) << agent.error();
  agent.send("register");
  ASSERT_TRUE(agent.waitFor("reply registerClient ok")) << daemon.tail();
  EXPECT_TRUE(agent.waitFor("asked username"));
  EXPECT_TRUE(daemon.waitForLine(loop, "(nobody) assumed active", 5s)) << daemon.tail();
  agent.send("in-surveillance");
  EXPECT_TRUE(agent.waitFor("reply isInSurveillance false"));
}

// Only a private file of root (or an administrator) is taken; anything else is deleted unread.
TEST_F(TollandEndToEndTest, HandOverFileIsTakenOnlyFromAPrivateFileOfAnAdministrator) {
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool taken;
  } cases[] = {
      {"root, 0600", 0, 0600, true},
      {"another user, 0600", 65534, 0600, false},
      {"root, readable by its group", 0, 0640, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeSettings(json::object()));
    ASSERT_EQ(plist::writeAtomically(kHandOverPath, {{"username", kEmail}, {"token", kToken}},
                                     {c.mode, c.owner, 0}),
              0);
    notifications->clear();
    startDaemon();
    ASSERT_TRUE(notifications->waitForDaemonStatus(loop, c.taken ? 2 : 6, 30s)) << daemon.tail();
    struct stat st;
    EXPECT_NE(lstat(kHandOverPath, &st), 0) << "the file is gone either way";
    json settings = readSettings();
    EXPECT_EQ(settings.contains("token"), c.taken);
    EXPECT_EQ(settings.contains("username"), c.taken);
    if (!c.taken) {
      // The status broadcast can overtake the daemon's standard error on a busy machine.
      EXPECT_TRUE(daemon.waitForLine(loop, "\t3 [", 10s)) << "a Warning says why";
    }
    daemon.stop();
    EXPECT_EQ(daemon.count("T0ken+of"), 0u) << "the token reached a log line";
  }
}

}  // namespace
}  // namespace tollan::e2e
