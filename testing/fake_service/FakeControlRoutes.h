// The control routes that the tollan-fake-service program adds to the service's control port, so
// that a script beside the daemon (the demo, a benchmark) can arm and disarm alarm systems, talk
// over the push channel and fetch what the daemon uploaded. Tests that link the service drive
// these parts directly instead.
//
//   POST /switch            {"email", "on": true|false [, "alarm_system": id]} sets
//                           "switch_status" of the account's alarm systems (or of the one given);
//                           answers {"alarm_systems": [...]}
//   GET  /alerts            {"events": [{"id", "sensor"}], "attachments": [{"id", "event", "kind",
//                           "data_bytes", "thumbnail_bytes", "completions",
//                           "completed_with_both_parts"}]}; a part not received yet is null
//   GET  /alerts/attachments/{id}/data, .../thumbnail   the received bytes (404 until then)
//   POST /push              the body goes to the newest push connection as one text message;
//                           409 when none is open
//   POST /push/close, POST /push/drop   a clean close, or the TCP connection cut
//   GET  /push              {"connections", "open", "keepalives", "logins": [{"connection",
//                           "client_id", "accepted"}]} (the credentials are not shown)
#pragma once

#include <memory>

#include "testing/fake_service/FakeAlertRoutes.h"
#include "testing/fake_service/FakeService.h"

namespace tollan::fake {

class FakePushEndpoint;

void installAccountControlRoutes(FakeService& service);
void installAlertControlRoutes(FakeService& service, std::shared_ptr<FakeAlertRoutes> alerts);
// The routes do not keep the endpoint alive; the caller does, and lets it go before the service.
void installPushControlRoutes(FakeService& service, std::shared_ptr<FakePushEndpoint> push);

}  // namespace tollan::fake
