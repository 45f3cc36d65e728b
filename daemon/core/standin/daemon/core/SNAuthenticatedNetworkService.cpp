#include "daemon/core/SNAuthenticatedNetworkService.h"

#include <algorithm>

#include "foundation/logging/KVLog.h"

namespace {

class TokenHolder : public KVHTTPCredentialHolder {
 public:
  explicit TokenHolder(std::optional<std::string> token) : token_(std::move(token)) {}
  void authenticateRequest(KVHTTPRequest& request) override {
    if (token_)
      request.addQueryParameter("token", *token_);
    else
      KVLogError(TDAuthSvc, "No token available; using regular URL");
  }

 private:
  std::optional<std::string> token_;
};

}  // namespace

bool SNIsNull(const nlohmann::json& value) {
  return value.is_null();
}

SNAuthenticatedNetworkService::SNAuthenticatedNetworkService(std::optional<std::string> token)
    : token_(std::move(token)), credentials_(std::make_shared<TokenHolder>(token_)) {}

SNAuthenticatedNetworkService::~SNAuthenticatedNetworkService() {
  _cancelRequestsInProgress();
}

std::shared_ptr<KVHTTPCredentialHolder> SNAuthenticatedNetworkService::credentials() {
  return credentials_;
}

int SNAuthenticatedNetworkService::_errorFromRequestError(int error) {
  if (error == KVHTTPRequestErrorConnectionFailure)
    return SNNetworkServiceErrorUnreachable;
  if (error == KVHTTPRequestErrorTimedOut)
    return SNNetworkServiceErrorTimedOut;
  return SNNetworkServiceErrorFailed;
}

void SNAuthenticatedNetworkService::_addRequest(std::shared_ptr<KVHTTPRequest> request) {
  requests_.push_back(std::move(request));
}

void SNAuthenticatedNetworkService::_removeRequest(const std::shared_ptr<KVHTTPRequest>& request) {
  requests_.erase(std::remove(requests_.begin(), requests_.end(), request), requests_.end());
}

void SNAuthenticatedNetworkService::_cancelRequestsInProgress() {
  auto requests = requests_;
  for (auto& request : requests)
    if (!request->isCancelled())
      request->cancel();
  requests_.clear();
}

nlohmann::json SNAuthenticatedNetworkService::_sensorDictionaryFromAlarmSystemsArray(
    const nlohmann::json&) {
  return nullptr;
}
