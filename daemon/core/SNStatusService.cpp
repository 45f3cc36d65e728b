#include "daemon/core/SNStatusService.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "daemon/core/KVServiceReachabilityMonitor.h"
#include "foundation/logging/KVLog.h"

namespace {
int gLastKnownStatus = INT_MIN;

bool truthy(const nlohmann::json& v) {
  if (v.is_boolean())
    return v.get<bool>();
  if (v.is_number())
    return v.get<double>() != 0;
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    return s == "true" || s == "1" || s == "yes" || s == "YES";
  }
  return false;
}

// The integer value of a status, as the service may send it: a number (a fraction by its integer
// part), a boolean or a numeric string. None when it does not fit an int: converting such a
// number would be undefined.
std::optional<int> integer(const nlohmann::json& v) {
  constexpr double kMin = static_cast<double>(std::numeric_limits<int>::min());
  constexpr double kMax = static_cast<double>(std::numeric_limits<int>::max());
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int>::max()))
      return std::nullopt;
    return static_cast<int>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
      return std::nullopt;
    return static_cast<int>(i);
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!(d >= kMin && d <= kMax))
      return std::nullopt;
    return static_cast<int>(d);
  }
  if (v.is_boolean())
    return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    try {
      return std::stoi(v.get<std::string>());
    } catch (const std::out_of_range&) {
      return std::nullopt;
    } catch (...) {
    }
  }
  return 0;
}
}  // namespace

SNStatusService::SNStatusService(std::optional<std::string> token,
                                 int sensorID,
                                 int alarmSystemID,
                                 SNStatusServiceDelegate* delegate)
    : SNSensorSpecificNetworkService(std::move(token), sensorID),
      delegate_(delegate),
      alarmSystemID_(alarmSystemID) {}

SNStatusService::~SNStatusService() {
  if (currentSensorStatusRequest_) {
    currentSensorStatusRequest_->cancel();
    currentSensorStatusRequest_.reset();
  }
}

std::string SNStatusService::description() const {
  char buffer[64];
  snprintf(buffer, sizeof buffer, "<SNStatusService %p>", static_cast<const void*>(this));
  return buffer;
}

int SNStatusService::lastKnownStatus() {
  return gLastKnownStatus;
}

void SNStatusService::requestSensorStatus() {
  if (currentSensorStatusRequest_) {
    KVLogTrace(TDStatusSvc, "Canceling sensor status request");
    currentSensorStatusRequest_->cancel();
    _removeRequest(currentSensorStatusRequest_);
    currentSensorStatusRequest_.reset();
  }
  KVLogTrace(TDStatusSvc, "Requesting sensor status");
  auto self = std::static_pointer_cast<SNStatusService>(shared_from_this());
  auto request = KVHTTPRequest::GETRequestWithPath("alarm_systems.json", credentials());
  currentSensorStatusRequest_ = request;
  _addRequest(request);
  std::weak_ptr<KVHTTPRequest> weak = request;
  request->startWithCompletionHandler(
      [self, weak](int error) {
        auto request = weak.lock();
        if (request)
          self->_removeRequest(request);
        if (error != KVHTTPRequestErrorNone) {
          KVLogError(TDStatusSvc, "Error getting sensor status: error %i", error);
          if (request == self->currentSensorStatusRequest_)
            self->currentSensorStatusRequest_.reset();
          if (self->delegate_)
            self->delegate_->statusServiceDidFailToReceiveStatusWithError(
                self.get(), _errorFromRequestError(error));
          return;
        }
        nlohmann::json answer = request ? request->responseArray() : nlohmann::json();
        if (request == self->currentSensorStatusRequest_)
          self->currentSensorStatusRequest_.reset();
        self->_sensorStatusRequestDidFinishWithInfo(answer);
      },
      [weak] {
        auto request = weak.lock();
        if (request && request->responseArray().is_array())
          return true;
        KVLogInfo(TDStatusSvc, "Sensor info request failed (couldn't parse response %s)",
                  request ? request->responseLogText().c_str() : "");
        return false;
      });
}

void SNStatusService::_sensorStatusRequestDidFinishWithInfo(const nlohmann::json& alarmSystems) {
  KVServiceReachabilityMonitor::reportNetworkActivity();
  nlohmann::json sensor = _sensorDictionaryFromAlarmSystemsArray(alarmSystems);
  if (!sensor.is_object()) {
    if (delegate_)
      delegate_->statusServiceDidNoticeSensorDeletion(this);
    return;
  }
  auto fail = [this](const char* line) {
    KVLogError(TDStatusSvc, "%s", line);
    if (delegate_)
      delegate_->statusServiceDidFailToReceiveStatusWithError(this,
                                                              SNNetworkServiceErrorInvalidData);
  };
  auto excluded = sensor.find("excluded");
  auto switchStatus = sensor.find("alarm_system_switch_status");
  if (excluded != sensor.end() && SNIsNull(*excluded))
    return fail("Server returned <NULL> value for \"excluded\"");
  if (switchStatus != sensor.end() && SNIsNull(*switchStatus))
    return fail("Server returned <NULL> value for alarmsystem switch status");
  auto location = sensor.find("location");
  if (location != sensor.end() && delegate_) {
    std::optional<std::string> name;
    if (location->is_string())
      name = location->get<std::string>();
    delegate_->statusServiceDidReceiveSensorName(this, name);
  }
  auto status = sensor.find("status");
  if (status != sensor.end() && SNIsNull(*status))
    return fail("Server returned <NULL> value for sensor status");
  std::optional<int> statusValue = status != sensor.end() ? integer(*status) : 0;
  if (!statusValue)
    return fail("Server returned an unusable value for sensor status");
  // A service that has been let go speaks for an old link, perhaps an old account.
  if (!ownerReleased_)
    gLastKnownStatus = *statusValue;
  if (excluded == sensor.end())
    KVLogError(TDStatusSvc, "Excluded property missing from sensor info");
  if (switchStatus == sensor.end())
    KVLogError(TDStatusSvc, "Alarm system switch status property missing from sensor info");
  bool shouldActivate = !(excluded != sensor.end() && truthy(*excluded)) &&
                        (switchStatus != sensor.end() && truthy(*switchStatus));
  KVLogTrace(TDStatusSvc, "Offline/timeout status received; shouldActivate: %s",
             shouldActivate ? "YES" : "NO");
  if (delegate_)
    delegate_->statusServiceDidReceiveStatus(this, shouldActivate);
}

void SNStatusService::_postRequest(const std::string& path, std::function<void(int)> done) {
  auto self = std::static_pointer_cast<SNStatusService>(shared_from_this());
  auto request = KVHTTPRequest::POSTRequestWithPath(path, credentials());
  _addRequest(request);
  std::weak_ptr<KVHTTPRequest> weak = request;
  request->startWithCompletionHandler([self, weak, done = std::move(done)](int error) {
    if (auto request = weak.lock())
      self->_removeRequest(request);
    done(error);
  });
}

void SNStatusService::requestAlarmSystemActivation(bool activate) {
  KVLogDebug(TDStatusSvc, "Requesting alarm system change: %s", activate ? "Active" : "Inactive");
  std::string path = activate ? "sensors/" + std::to_string(sensorID_) + "/arm_from_sensor"
                              : "alarm_systems/" + std::to_string(alarmSystemID_) + "/disarm";
  _postRequest(path, [this](int error) {
    if (error != KVHTTPRequestErrorNone) {
      KVLogError(TDStatusSvc, "Requesting alarm system change failed: %i", error);
      if (delegate_)
        delegate_->statusServiceDidRequestAlarmSystemActivationWithError(
            this, _errorFromRequestError(error));
      return;
    }
    KVServiceReachabilityMonitor::reportNetworkActivity();
    if (delegate_)
      delegate_->statusServiceDidRequestAlarmSystemActivationWithError(this,
                                                                       SNNetworkServiceErrorNone);
  });
}

void SNStatusService::confirmSensorActive(bool active) {
  KVLogDebug(TDStatusSvc, "Confirming sensor change: %s", active ? "Active" : "Inactive");
  std::string path = "sensors/" + std::to_string(sensorID_) +
                     (active ? "/confirm_activation" : "/confirm_deactivation");
  _postRequest(path, [this](int error) {
    if (error != KVHTTPRequestErrorNone) {
      KVLogError(TDStatusSvc, "Confirming sensor change failed: %i", error);
      if (delegate_)
        delegate_->statusServiceDidConfirmSensorActiveWithError(this,
                                                                _errorFromRequestError(error));
      return;
    }
    KVServiceReachabilityMonitor::reportNetworkActivity();
    if (delegate_)
      delegate_->statusServiceDidConfirmSensorActiveWithError(this, SNNetworkServiceErrorNone);
  });
}

void SNStatusService::setNumberOfCameras(int numberOfCameras) {
  if (numberOfCameras == numberOfCameras_)
    return;
  numberOfCameras_ = numberOfCameras;
  if (numberOfCameras_ == -1)
    return;
  KVLogTrace(TDStatusSvc, "Updating number of cameras (%i)", numberOfCameras_);
  nlohmann::json body = {{"sensor", {{"camera_count", numberOfCameras_}}}};
  KVHTTPRequest::PUTRequestWithDictionary(body, "sensors/" + std::to_string(sensorID_) + ".json",
                                          credentials())
      ->start();
}

void SNStatusService::requestSensorStatusAfterDelay(double delay) {
  if (ownerReleased_) {
    KVLogDebug(TDStatusSvc, "%s: released, no further status request", description().c_str());
    return;
  }
  if (retryPending_) {
    KVLogDebug(TDStatusSvc, "%s: a status request is already scheduled", description().c_str());
    return;
  }
  retryPending_ = true;
  // The pending request holds the service until it has run, even when its owner has let go.
  auto self = std::static_pointer_cast<SNStatusService>(shared_from_this());
  retries_.callAfter(tollan::seconds(delay), [self] {
    self->retryPending_ = false;
    self->requestSensorStatus();
  });
}

void SNStatusService::ownerDidRelease() {
  ownerReleased_ = true;
}
