// A loopback fake of the online service for tests and the demo: HTTPS on one port (the REST API
// now, the secure WebSocket push channel later, through the upgrade hook), an optional plain TCP
// listener for the port-80 reachability test, and an optional plain HTTP control interface.
//
// Tests link the library and run it in-process on its own thread; the demo runs the
// tollan-fake-service program beside the daemon and drives it through the control interface.
//
//   FakeService service({.certificateFile = certs + "/service.crt", .keyFile = ...});
//   service.addAccount({"ann@example.com", "secret", "T0KEN"});
//   service.script("GET", "alarm_systems.json", {{FakeResponse::withStatus(503), 2}});
//   service.start();
//   ... run the code under test ...
//   EXPECT_EQ(service.requests("GET", "alarm_systems.json").size(), 3u);
//
// Each request is answered by the first scripted answer of a matching route that has plays left,
// or else by the route table (the service's own behaviour), or else with 404. Every request is
// logged before it is answered. All methods may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tollan::fake {

class FakeService;

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
  uint64_t connection = 0;  // 1, 2, ... in the order connections were accepted
  std::string method;       // "GET"
  std::string target;       // "/users.json?token=abc"
  std::string path;         // "users.json": without the leading "/", still percent-encoded
  std::string query;        // "token=abc", as sent
  FakeHeaders queryItems;   // decoded names and values, in order
  FakeHeaders headers;
  std::string body;
  std::string serverName;                     // the TLS server name the client asked for
  std::map<std::string, std::string> params;  // the route pattern's {captures}
  std::chrono::steady_clock::time_point received;

  // Case-insensitive header lookup.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> queryValue(std::string_view name) const;
  // The user name and password of a "Basic" Authorization header.
  std::optional<std::pair<std::string, std::string>> basicAuth() const;
  // The body as JSON; discarded when it is not JSON. In the log form (toJSON) a body that is not
  // UTF-8 has its bad bytes replaced.
  nlohmann::json json() const;
  nlohmann::json toJSON() const;
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  FakeHeaders headers;
  std::chrono::milliseconds delay{0};  // before answering (or dropping)
  bool drop = false;                   // close the connection without an answer
  // When set, the body goes out one byte at a time with this pause before each byte, so a
  // transfer can keep moving for longer than a client's inactivity time-out.
  std::chrono::milliseconds trickle{0};
  // When set, the body goes out chunked, with no length announced beforehand.
  bool chunked = false;

  static FakeResponse json(const nlohmann::json& value, int status = 200);
  static FakeResponse withStatus(int status, std::string body = "");
  // The service's error page, recognised by its "public/500.html" line.
  static FakeResponse errorPage(int status = 200);
  static FakeResponse dropped(std::chrono::milliseconds delay = {});
  // The JSON form of the control interface: {"status", "body", "delay" (s), "drop",
  // "error_page", "content_type", "headers", "trickle" (s), "chunked", "body_repeat" (the body
  // this many times over, for answers too large to send through the control interface)}.
  static std::optional<FakeResponse> fromJSON(const nlohmann::json& value, std::string* error);
};

// A scripted answer that plays `times` times (0: for ever) and then gives way.
struct FakeAnswer {
  FakeResponse response;
  int times = 1;
};

struct FakeAccount {
  std::string email;
  std::string password;
  std::string token;
  // The answer to "alarm_systems.json": [{"id", "switch_status", "sensors": [...]}, ...].
  nlohmann::json alarmSystems = nlohmann::json::array();
};

using FakeHandler = std::function<FakeResponse(const FakeRequest&, FakeService&)>;

// An HTTPS request that asked to upgrade to a WebSocket, with its stream (FakeServiceAsio.h).
struct FakeUpgrade;
using FakeUpgradeHandler = std::function<void(std::unique_ptr<FakeUpgrade>)>;

class FakeService {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    uint16_t port = 0;  // 0: a free port
    std::string certificateFile;
    std::string keyFile;
    // Accepts TCP connections and closes them, as the reachability test needs.
    std::optional<uint16_t> plainPort;
    // Plain HTTP control interface (see applyScript and the program's usage).
    std::optional<uint16_t> adminPort;
    // The service's own REST routes (accounts, alarm systems, sensors).
    bool serviceRoutes = true;
  };

  explicit FakeService(Options options);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Listens and starts the service's thread. False, with the reason, when it cannot.
  bool start(std::string* error = nullptr);
  void stop();
  bool isRunning() const;
  uint16_t port() const;
  uint16_t plainPort() const;
  uint16_t adminPort() const;

  // Route table. Patterns are paths without the leading "/" in which "{name}" stands for one
  // segment ("sensors/{id}.json"); method "*" matches any. A route added later wins.
  void addRoute(std::string method, std::string pattern, FakeHandler handler);

  // Scripted answers for a route pattern, played in order before the route table answers.
  // Replaces the route's earlier script.
  void script(std::string method, std::string pattern, std::vector<FakeAnswer> answers);
  void clearScripts();

  // Accounts for the token and basic-authentication checks.
  void addAccount(FakeAccount account);
  std::optional<FakeAccount> accountForToken(std::string_view token) const;
  std::optional<FakeAccount> accountForCredentials(std::string_view email,
                                                   std::string_view password) const;
  // Changes an account's state under the service's lock.
  bool updateAccount(std::string_view token, const std::function<void(FakeAccount&)>& change);
  // Reads or changes every account at once under the service's lock.
  void withAccounts(const std::function<void(std::vector<FakeAccount>&)>& body);
  // The account of a request's "token" parameter, or a 401 answer for it.
  std::optional<FakeResponse> requireToken(const FakeRequest& request,
                                           FakeAccount* account = nullptr) const;

  // The request log.
  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests(std::string_view method, std::string_view path) const;
  size_t requestCount() const;
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  void clearRequests();
  size_t connectionCount() const;

  // The certificate for new connections.
  bool useCertificate(const std::string& certificateFile,
                      const std::string& keyFile,
                      std::string* error = nullptr);
  // Switches the plain listener (when one was configured) on and off.
  void setPlainListenerEnabled(bool enabled);
  bool isPlainListenerEnabled() const;
  // Takes over WebSocket upgrade requests for "/"; without one they are answered with 404.
  void setUpgradeHandler(FakeUpgradeHandler handler);

  // Further routes of the control interface, for a program that serves more than the REST API
  // (the push endpoint, the alert side). Patterns as for addRoute(), matched against the
  // target's path; the built-in control routes answer first. The handler's request has no
  // connection number and no server name.
  void addControlRoute(std::string method, std::string pattern, FakeHandler handler);

  // The JSON control form, also read by the program and the control interface:
  // {"accounts": [{"email", "password", "token", "alarm_systems"}],
  //  "routes": [{"method", "path", "answers": [{"status", "body", "times", ...}]}],
  //  "plain_listener": true|false}
  // An account whose "email" is already known changes in what the entry gives (so a script can
  // arm an alarm system by giving the account's "alarm_systems" anew); others are added.
  bool applyScript(const nlohmann::json& script, std::string* error = nullptr);
  nlohmann::json requestLogJSON() const;

  // The service thread's io_context (FakeServiceAsio.h), for handlers that do their own I/O.
  void* nativeContext();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The service's REST routes of the account requests; installed unless Options says otherwise.
void installServiceRoutes(FakeService& service);
// Arming, disarming and the sensor's confirmations; installed with the service routes.
void installStatusRoutes(FakeService& service);

// "%41b" -> "Ab"; '+' stays '+'.
std::string percentDecode(std::string_view text);

}  // namespace tollan::fake
