// The push side of the fake service: the secure WebSocket endpoint "/" on the service's own
// port. A client logs in with two text messages, its client ID and then its token; the endpoint
// checks them against the service's accounts and answers "yes" or "no". Afterwards it echoes each
// keepalive "k". A test can send any text (words such as "r" and "y", JSON payloads), a binary
// message, a clean close, or cut the TCP connection, and can switch the echo off. A certificate
// for another host is a matter of the service itself (FakeService::useCertificate).
//
//   FakeService service(options);
//   FakePushEndpoint push(service);
//   service.start();
//   ... the client logs in ...
//   push.send("{\"action\":\"update\"}");
//   EXPECT_EQ(push.logins().size(), 1u);
//
// A login is accepted when the token is an account's and the client ID is
// "com.kelvane.tollan.sensor.N" with N the "id" of a sensor in one of that account's alarm systems.
// Commands go to the newest connection that is still open. All methods may be called from any
// thread; the connections run on the service's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_service/FakeService.h"

namespace tollan::fake {

class FakePushEndpoint {
 public:
  struct Login {
    uint64_t connection = 0;  // the service's connection number
    std::string clientID;
    std::string credentials;
    bool accepted = false;
  };
  struct Upgrade {
    uint64_t connection = 0;
    std::string target;
    std::string serverName;  // the TLS server name the client asked for
    FakeHeaders headers;
  };

  explicit FakePushEndpoint(FakeService& service);
  // Takes back the upgrade hook and closes the open connections.
  ~FakePushEndpoint();
  FakePushEndpoint(const FakePushEndpoint&) = delete;
  FakePushEndpoint& operator=(const FakePushEndpoint&) = delete;

  // Appended to the "yes" or "no" that answers a login ("\r\n", say).
  void setAnswerSuffix(std::string suffix);
  // Whether each "k" is echoed (the default).
  void setEchoesKeepalive(bool echo);
  // Whether a login is answered (the default); without an answer the client waits, logged in
  // neither way, until the test acts.
  void setAnswersLogin(bool answer);

  // To the newest open connection; false when none is open.
  bool send(std::string text);
  bool sendBinary(std::string data);
  bool close();  // a close frame, then the TLS and TCP ends
  bool drop();   // the TCP connection cut, without a close frame or TLS close notification

  // WebSocket connections accepted so far, and those still open.
  size_t connectionCount() const;
  size_t openConnectionCount() const;
  std::vector<Upgrade> upgrades() const;
  std::vector<Login> logins() const;
  // Every text message received, in order, over all connections.
  std::vector<std::string> received() const;
  size_t keepaliveCount() const;

 private:
  struct State;
  struct Session;
  bool _onNewest(std::function<void(Session&)> action);

  std::shared_ptr<State> state_;
  FakeService& service_;
};

}  // namespace tollan::fake
