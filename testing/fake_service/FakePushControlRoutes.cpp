// The push endpoint's part of the program's control routes (FakeControlRoutes.h).
#include "testing/fake_service/FakeControlRoutes.h"
#include "testing/fake_service/FakePushEndpoint.h"

namespace tollan::fake {

void installPushControlRoutes(FakeService& service, std::shared_ptr<FakePushEndpoint> push) {
  auto command = [&service, push](const char* path, bool (FakePushEndpoint::*action)()) {
    service.addControlRoute("POST", path, [push, action](const FakeRequest&, FakeService&) {
      if (!((*push).*action)())
        return FakeResponse::json({{"error", "no push connection is open"}}, 409);
      return FakeResponse::json(nlohmann::json::object());
    });
  };
  command("push/close", &FakePushEndpoint::close);
  command("push/drop", &FakePushEndpoint::drop);
  service.addControlRoute("POST", "push", [push](const FakeRequest& request, FakeService&) {
    if (!push->send(request.body))
      return FakeResponse::json({{"error", "no push connection is open"}}, 409);
    return FakeResponse::json(nlohmann::json::object());
  });
  service.addControlRoute("GET", "push", [push](const FakeRequest&, FakeService&) {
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
