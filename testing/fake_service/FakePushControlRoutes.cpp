// The push endpoint's part of the program's control routes (FakeControlRoutes.h).
#include "testing/fake_service/FakeControlRoutes.h"
#include "testing/fake_service/FakePushEndpoint.h"

namespace tollan::fake {

namespace {

FakeResponse gone() {
  return FakeResponse::json({{"error", "the push endpoint is gone"}}, 410);
}

}  // namespace

void installPushControlRoutes(FakeService& service, std::shared_ptr<FakePushEndpoint> endpoint) {
  // The endpoint gives its hook back to the service when it goes, so the routes must not be what
  // keeps it alive (they go with the service).
  std::weak_ptr<FakePushEndpoint> weak = endpoint;
  auto command = [&service, weak](const char* path, bool (FakePushEndpoint::*action)()) {
    service.addControlRoute("POST", path, [weak, action](const FakeRequest&, FakeService&) {
      auto push = weak.lock();
      if (!push)
        return gone();
      if (!((*push).*action)())
        return FakeResponse::json({{"error", "no push connection is open"}}, 409);
      return FakeResponse::json(nlohmann::json::object());
    });
  };
  command("push/close", &FakePushEndpoint::close);
  command("push/drop", &FakePushEndpoint::drop);
  service.addControlRoute("POST", "push", [weak](const FakeRequest& request, FakeService&) {
    auto push = weak.lock();
    if (!push)
      return gone();
    if (!push->send(request.body))
      return FakeResponse::json({{"error", "no push connection is open"}}, 409);
    return FakeResponse::json(nlohmann::json::object());
  });
  service.addControlRoute("GET", "push", [weak](const FakeRequest&, FakeService&) {
    auto push = weak.lock();
    if (!push)
      return gone();
    nlohmann::json logins = nlohmann::json::array();
    for (const FakePushEndpoint::Login& login : push->logins())
      logins.push_back({{"connection", login.connection},
                        {"client_id", login.clientID},
                        {"accepted", login.accepted}});
    return FakeResponse::json({{"connections", push->connectionCount()},
                               {"open", push->openConnectionCount()},
                               {"keepalives", push->keepaliveCount()},
                               {"logins", logins}});
  });
}

}  // namespace tollan::fake
