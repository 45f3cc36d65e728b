// The base of the daemon's services on the service's REST API: it holds the account token and
// adds it to every request as the "token" query parameter, keeps the requests it follows so that
// it can cancel them, maps request results to service error codes, and finds this computer's
// sensor in the account's alarm-systems list.
//
// Services are held by std::shared_ptr. A followed request's completion handler holds its service,
// so a result can reach a delegate after the owner let the service go.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/http/KVHTTPRequest.h"

enum SNNetworkServiceError : int {
  SNNetworkServiceErrorNone = 0,
  SNNetworkServiceErrorUnreachable = 2,
  SNNetworkServiceErrorInvalidData = 3,
  SNNetworkServiceErrorTimedOut = 4,
  SNNetworkServiceErrorFailed = 5,
};

// True exactly for a JSON null: a missing value is not null.
bool SNIsNull(const nlohmann::json& value);

// True when `url` starts with "https://", in any case: the only URLs of the service's answers
// that the daemon uploads to.
bool SNIsHTTPSURL(const std::string& url);

class SNAuthenticatedNetworkService
    : public std::enable_shared_from_this<SNAuthenticatedNetworkService> {
 public:
  explicit SNAuthenticatedNetworkService(std::optional<std::string> token);
  virtual ~SNAuthenticatedNetworkService();
  SNAuthenticatedNetworkService(const SNAuthenticatedNetworkService&) = delete;
  SNAuthenticatedNetworkService& operator=(const SNAuthenticatedNetworkService&) = delete;

  // The credential holder of this service's requests: it adds the token each time a request is
  // built. It does not keep the service alive.
  std::shared_ptr<KVHTTPCredentialHolder> credentials() const { return credentials_; }

  const std::optional<std::string>& token() const { return token_; }
  // "<SNStatusService 0x...>" for log lines.
  virtual std::string description() const;

  static int _errorFromRequestError(int requestError);

  void _addRequest(std::shared_ptr<KVHTTPRequest> request);
  void _removeRequest(const std::shared_ptr<KVHTTPRequest>& request);
  void _cancelRequestsInProgress();

  // The sensor record of this computer from the alarm-systems answer, or null.
  nlohmann::json _sensorDictionaryFromAlarmSystemsArray(const nlohmann::json& alarmSystems) const;

 protected:
  std::optional<std::string> token_;
  std::vector<std::shared_ptr<KVHTTPRequest>> requests_;

 private:
  std::shared_ptr<KVHTTPCredentialHolder> credentials_;
};

class SNSensorSpecificNetworkService : public SNAuthenticatedNetworkService {
 public:
  SNSensorSpecificNetworkService(std::optional<std::string> token, int sensorID);
  void setSensorID(int sensorID) { sensorID_ = sensorID; }
  int sensorID() const { return sensorID_; }

 protected:
  int sensorID_;
};
