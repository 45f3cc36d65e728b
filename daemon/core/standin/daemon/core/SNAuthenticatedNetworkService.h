// Stand-in for the shared service base while it is being written: the same interface, just enough
// behaviour for the alert and live-image services and their tests. daemon/core/CMakeLists.txt
// uses it only while daemon/core/SNAuthenticatedNetworkService.h does not exist; delete this
// folder once it does.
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

bool SNIsNull(const nlohmann::json& value);

class SNAuthenticatedNetworkService
    : public std::enable_shared_from_this<SNAuthenticatedNetworkService> {
 public:
  explicit SNAuthenticatedNetworkService(std::optional<std::string> token);
  virtual ~SNAuthenticatedNetworkService();
  SNAuthenticatedNetworkService(const SNAuthenticatedNetworkService&) = delete;
  SNAuthenticatedNetworkService& operator=(const SNAuthenticatedNetworkService&) = delete;

  std::shared_ptr<KVHTTPCredentialHolder> credentials();
  static int _errorFromRequestError(int error);

 protected:
  void _addRequest(std::shared_ptr<KVHTTPRequest> request);
  void _removeRequest(const std::shared_ptr<KVHTTPRequest>& request);
  void _cancelRequestsInProgress();
  nlohmann::json _sensorDictionaryFromAlarmSystemsArray(const nlohmann::json& array);

 private:
  std::optional<std::string> token_;
  std::vector<std::shared_ptr<KVHTTPRequest>> requests_;
  std::shared_ptr<KVHTTPCredentialHolder> credentials_;
};

class SNSensorSpecificNetworkService : public SNAuthenticatedNetworkService {
 public:
  SNSensorSpecificNetworkService(std::optional<std::string> token, int sensorID)
      : SNAuthenticatedNetworkService(std::move(token)), sensorID_(sensorID) {}
  void setSensorID(int sensorID) { sensorID_ = sensorID; }
  int sensorID() const { return sensorID_; }

 private:
  int sensorID_;
};
