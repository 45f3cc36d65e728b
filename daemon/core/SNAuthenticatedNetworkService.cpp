#include "daemon/core/SNAuthenticatedNetworkService.h"

#include <cctype>
#include <cstdio>

#include "foundation/logging/KVLog.h"
#include "foundation/system/SNHardwareInfo.h"

namespace {

class TokenCredentials : public KVHTTPCredentialHolder {
 public:
  explicit TokenCredentials(std::optional<std::string> token) : token_(std::move(token)) {}
  void authenticateRequest(KVHTTPRequest& request) override {
    if (token_) {
      request.addQueryParameter("token", *token_);
      return;
    }
    KVLogError(TDAuthSvc, "No token available; using regular URL");
  }

 private:
  const std::optional<std::string> token_;
};

}  // namespace

bool SNIsNull(const nlohmann::json& value) {
  return value.is_null();
}

SNAuthenticatedNetworkService::SNAuthenticatedNetworkService(std::optional<std::string> token)
    : token_(std::move(token)), credentials_(std::make_shared<TokenCredentials>(token_)) {}

SNAuthenticatedNetworkService::~SNAuthenticatedNetworkService() {
  _cancelRequestsInProgress();
}

bool SNIsHTTPSURL(const std::string& url) {
  static const char kScheme[] = "https://";
  if (url.size() < sizeof kScheme - 1)
    return false;
  for (size_t i = 0; i < sizeof kScheme - 1; ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i])
      return false;
  return true;
}

std::string SNAuthenticatedNetworkService::description() const {
  char buffer[64];
  snprintf(buffer, sizeof buffer, "<service %p>", static_cast<const void*>(this));
  return buffer;
}

int SNAuthenticatedNetworkService::_errorFromRequestError(int requestError) {
  switch (requestError) {
    case KVHTTPRequestErrorConnectionFailure:
      return SNNetworkServiceErrorUnreachable;
    case KVHTTPRequestErrorTimedOut:
      return SNNetworkServiceErrorTimedOut;
    default:
      return SNNetworkServiceErrorFailed;
  }
}

void SNAuthenticatedNetworkService::_addRequest(std::shared_ptr<KVHTTPRequest> request) {
  requests_.push_back(std::move(request));
}

void SNAuthenticatedNetworkService::_removeRequest(const std::shared_ptr<KVHTTPRequest>& request) {
  std::erase(requests_, request);
}

void SNAuthenticatedNetworkService::_cancelRequestsInProgress() {
  std::vector<std::shared_ptr<KVHTTPRequest>> snapshot;
  snapshot.swap(requests_);
  for (const auto& request : snapshot) {
    if (request->isCancelled())
      continue;
    KVLogInfo(TDAuthSvc, "%s: canceling request %s", description().c_str(),
              request->description().c_str());
    request->cancel();
  }
}

nlohmann::json SNAuthenticatedNetworkService::_sensorDictionaryFromAlarmSystemsArray(
    const nlohmann::json& alarmSystems) const {
  std::optional<std::string> identifier = SNHardwareInfo::defaultInfo().macAddress();
  const nlohmann::json* matchedSensor = nullptr;
  const nlohmann::json* matchedSystem = nullptr;
  if (identifier && alarmSystems.is_array()) {
    for (const auto& system : alarmSystems) {
      if (!system.is_object())
        continue;
      auto sensors = system.find("sensors");
      if (sensors == system.end() || !sensors->is_array())
        continue;
      for (const auto& sensor : *sensors) {
        if (!sensor.is_object())
          continue;
        auto ethernet = sensor.find("ethernet_id");
        if (ethernet != sensor.end() && ethernet->is_string() && *ethernet == *identifier) {
          matchedSensor = &sensor;
          matchedSystem = &system;
        }
      }
    }
  }
  if (!matchedSensor) {
    // The answer holds no secret of the account (the token travels in the query only).
    KVLogError(TDAuthSvc, "Couldn't find sensor with MAC ID \"%s\".  Server response: %s",
               identifier.value_or("").c_str(), alarmSystems.dump().c_str());
    return nullptr;
  }
  nlohmann::json record = *matchedSensor;
  auto switchStatus = matchedSystem->find("switch_status");
  if (switchStatus != matchedSystem->end())
    record["alarm_system_switch_status"] = *switchStatus;
  return record;
}

SNSensorSpecificNetworkService::SNSensorSpecificNetworkService(std::optional<std::string> token,
                                                               int sensorID)
    : SNAuthenticatedNetworkService(std::move(token)), sensorID_(sensorID) {}
