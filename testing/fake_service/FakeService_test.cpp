// The fake service as its users see it: a TLS client (libcurl, trusting the test CA directly)
// sends requests and reads answers, the log and the control interface.
#include "testing/fake_service/FakeService.h"

#include "testing/fake_service/FakeAlertRoutes.h"
#include "testing/fake_service/FakeControlRoutes.h"
#include "testing/fake_service/FakePushEndpoint.h"
#include "testing/files/TestFolder.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace tollan::fake {
namespace {

using namespace std::chrono_literals;

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

class FakeServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certsFolder_ = new tollan::TestFolder();
    certs_ = certsFolder_->path();
    std::string command = std::string(TOLLAN_TEST_CERTS_SCRIPT) + " " + certs_ + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete certsFolder_;
    certsFolder_ = nullptr;
  }

  void SetUp() override {
    FakeService::Options options;
    options.certificateFile = certs_ + "/service.crt";
    options.keyFile = certs_ + "/service.key";
    options.adminPort = 0;
    options.plainPort = 0;
    service = std::make_unique<FakeService>(options);
    std::string error;
    ASSERT_TRUE(service->start(&error)) << error;
    service->addAccount({"ann@example.com", "pw", "T0K",
                         nlohmann::json::parse(
                             R"([{"id":7,"switch_status":false,
                                                                  "sensors":[]}])")});
  }

  Reply fetch(const std::string& method,
              const std::string& target,
              const std::string& body = "",
              const std::string& userpwd = "") {
    return send("https://localhost:" + std::to_string(service->port()) + "/" + target, method, body,
                userpwd);
  }
  Reply control(const std::string& method,
                const std::string& target,
                const std::string& body = "") {
    return send("http://127.0.0.1:" + std::to_string(service->adminPort()) + target, method, body,
                "");
  }

  Reply send(const std::string& url,
             const std::string& method,
             const std::string& body,
             const std::string& userpwd) {
    Reply reply;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, (certs_ + "/ca.crt").c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    if (!body.empty() || method == "POST" || method == "PUT") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (!userpwd.empty())
      curl_easy_setopt(curl, CURLOPT_USERPWD, userpwd.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    reply.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(curl);
    return reply;
  }

  static tollan::TestFolder* certsFolder_;
  static std::string certs_;
  std::unique_ptr<FakeService> service;
};

tollan::TestFolder* FakeServiceTest::certsFolder_ = nullptr;
std::string FakeServiceTest::certs_;

TEST_F(FakeServiceTest, ScriptedAnswersPlayInOrderBeforeTheRoute) {
  service->script("GET", "users.json",
                  {{FakeResponse::withStatus(503), 2}, {FakeResponse::errorPage(), 1}});
  EXPECT_EQ(fetch("GET", "users.json").status, 503);
  EXPECT_EQ(fetch("GET", "users.json").status, 503);
  Reply page = fetch("GET", "users.json");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("This file lives in public/500.html"), std::string::npos);
  // The script is used up: the service's own sign-in answers.
  EXPECT_EQ(fetch("GET", "users.json", "", "ann@example.com:wrong").status, 401);
  Reply signIn = fetch("GET", "users.json", "", "ann@example.com:pw");
  EXPECT_EQ(signIn.status, 200);
  EXPECT_EQ(nlohmann::json::parse(signIn.body)["token"], "T0K");
}

TEST_F(FakeServiceTest, AccountRoutesCheckTheToken) {
  EXPECT_EQ(fetch("GET", "alarm_systems.json").status, 401);
  EXPECT_EQ(fetch("GET", "alarm_systems.json?token=nope").status, 401);
  std::string sensor = R"({"sensor":{"location":"Desk","ethernet_id":"525400123456",
                           "alarm_system_id":7,"status":0}})";
  Reply created = fetch("POST", "sensors.json?token=T0K", sensor);
  EXPECT_LT(created.status, 400);
  int id = nlohmann::json::parse(created.body)["id"];
  EXPECT_GT(id, 0);
  Reply again = fetch("POST", "sensors.json?token=T0K", sensor);
  EXPECT_EQ(nlohmann::json::parse(again.body)["result"][0], "Ethernet has already been taken");
  EXPECT_EQ(fetch("PUT", "sensors/" + std::to_string(id) + ".json?token=T0K",
                  R"({"sensor":{"location":"Hall"}})")
                .status,
            200);
  EXPECT_EQ(fetch("PUT", "sensors/999.json?token=T0K", "{}").status, 404);
  auto list = nlohmann::json::parse(fetch("GET", "alarm_systems.json?token=T0K").body);
  EXPECT_EQ(list[0]["sensors"][0]["location"], "Hall");
  EXPECT_EQ(list[0]["sensors"][0]["ethernet_id"], "525400123456");
}

TEST_F(FakeServiceTest, DroppedAndDelayedAnswers) {
  service->script("*", "slow/{n}", {{FakeResponse::withStatus(204), 0}});
  service->script("GET", "gone", {{FakeResponse::dropped(), 0}});
  FakeResponse late = FakeResponse::withStatus(200);
  late.delay = 300ms;
  service->script("GET", "late", {{late, 0}});
  EXPECT_NE(fetch("GET", "gone").code, CURLE_OK);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch("GET", "late").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(fetch("DELETE", "slow/a%20b").status, 204);
  EXPECT_EQ(service->requests("DELETE", "slow/a%20b").at(0).params.at("n"), "a b");
}

TEST_F(FakeServiceTest, LogsEveryRequest) {
  fetch("POST", "anything.json?x=a%26b&y=%C3%BC&x=2", "{\"k\":1}");
  fetch("GET", "other");
  ASSERT_TRUE(service->waitForRequests(2, 1s));
  auto log = service->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "anything.json");
  EXPECT_EQ(log[0].query, "x=a%26b&y=%C3%BC&x=2");
  EXPECT_EQ(log[0].queryValue("x"), "a&b");
  EXPECT_EQ(log[0].queryValue("y"), "\xC3\xBC");
  EXPECT_EQ(log[0].body, "{\"k\":1}");
  EXPECT_EQ(log[0].serverName, "localhost");
  EXPECT_EQ(log[0].header("host"), "localhost:" + std::to_string(service->port()));
  EXPECT_NE(log[0].connection, log[1].connection);
  EXPECT_EQ(service->connectionCount(), 2u);
}

bool canConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

TEST_F(FakeServiceTest, ControlInterfaceScriptsLogsAndSwitchesThePlainListener) {
  EXPECT_TRUE(canConnect(service->plainPort()));
  Reply scripted = control("POST", "/script", R"({"routes":[{"method":"GET","path":"ping",
      "answers":[{"status":202,"body":{"pong":true},"times":0}]}],"plain_listener":false})");
  EXPECT_EQ(scripted.status, 200) << scripted.body;
  EXPECT_EQ(control("POST", "/script", "[1]").status, 400);
  Reply ping = fetch("GET", "ping");
  EXPECT_EQ(ping.status, 202);
  EXPECT_EQ(ping.body, "{\"pong\":true}");
  auto log = nlohmann::json::parse(control("GET", "/requests").body);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "ping");
  // The switch takes effect on the service's thread.
  for (int i = 0; i < 100 && canConnect(service->plainPort()); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(canConnect(service->plainPort()));
  service->setPlainListenerEnabled(true);
  for (int i = 0; i < 100 && !canConnect(service->plainPort()); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(canConnect(service->plainPort()));
  EXPECT_EQ(control("POST", "/reset").status, 200);
  EXPECT_EQ(service->requestCount(), 0u);
}

// What a script beside the daemon sees of the program's control routes: a known account changes
// instead of doubling, the switch arms one account's systems, and uploads come back byte for byte.
TEST_F(FakeServiceTest, ProgramControlRoutesSwitchAlarmsAndHandOutUploads) {
  installAccountControlRoutes(*service);
  installAlertControlRoutes(*service, FakeAlertRoutes::install(*service));

  EXPECT_EQ(control("POST", "/script",
                    R"({"accounts":[{"email":"ann@example.com",
                        "alarm_systems":[{"id":7,"switch_status":false,"sensors":[{"id":3}]}]}]})")
                .status,
            200);
  Reply systems = fetch("GET", "alarm_systems.json?token=T0K");
  ASSERT_EQ(systems.status, 200);
  EXPECT_EQ(nlohmann::json::parse(systems.body)[0]["sensors"][0]["id"], 3);
  size_t accounts = 0;
  service->withAccounts([&](std::vector<FakeAccount>& all) { accounts = all.size(); });
  EXPECT_EQ(accounts, 1u);

  Reply armed = control("POST", "/switch", R"({"email":"ann@example.com","on":true})");
  ASSERT_EQ(armed.status, 200) << armed.body;
  EXPECT_EQ(
      nlohmann::json::parse(fetch("GET", "alarm_systems.json?token=T0K").body)[0]["switch_status"],
      true);
  EXPECT_EQ(control("POST", "/switch", R"({"email":"bob@example.com","on":true})").status, 404);
  EXPECT_EQ(control("POST", "/switch", R"({"email":"ann@example.com"})").status, 400);

  auto event = nlohmann::json::parse(fetch("POST", "alert/3.json?token=T0K").body);
  auto attachment = nlohmann::json::parse(
      fetch("POST", "attachments.json?token=T0K",
            nlohmann::json({{"attachment", {{"alert_event_id", event["id"]}, {"kind", "image"}}}})
                .dump())
          .body);
  std::string id = std::to_string(attachment["id"].get<int64_t>());
  std::string jpeg("\xff\xd8 still \0 bytes\xff\xd9", 17);
  EXPECT_EQ(fetch("PUT", "uploads/" + id + "/data", jpeg).status, 200);

  auto alerts = nlohmann::json::parse(control("GET", "/alerts").body);
  ASSERT_EQ(alerts["attachments"].size(), 1u);
  EXPECT_EQ(alerts["attachments"][0]["kind"], "image");
  EXPECT_EQ(alerts["attachments"][0]["data_bytes"], jpeg.size());
  EXPECT_TRUE(alerts["attachments"][0]["thumbnail_bytes"].is_null());
  EXPECT_EQ(alerts["events"][0]["sensor"], 3);
  EXPECT_EQ(control("GET", "/alerts/attachments/" + id + "/data").body, jpeg);
  EXPECT_EQ(control("GET", "/alerts/attachments/" + id + "/thumbnail").status, 404);
  EXPECT_EQ(control("GET", "/alerts/attachments/99/data").status, 404);
}

// Without a push connection the push commands say so instead of pretending; once the endpoint is
// gone they answer that, rather than reaching into it.
TEST_F(FakeServiceTest, PushControlRoutesNeedAnOpenConnection) {
  auto push = std::make_shared<FakePushEndpoint>(*service);
  installPushControlRoutes(*service, push);
  EXPECT_EQ(control("POST", "/push", R"({"action":"update"})").status, 409);
  EXPECT_EQ(control("POST", "/push/drop").status, 409);
  auto state = nlohmann::json::parse(control("GET", "/push").body);
  EXPECT_EQ(state["connections"], 0);
  EXPECT_TRUE(state["logins"].empty());
  push.reset();
  EXPECT_EQ(control("POST", "/push", "y").status, 410);
}

}  // namespace
}  // namespace tollan::fake
