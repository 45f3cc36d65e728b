#include "foundation/account/SNSensorRenamer.h"

#include "platform/syslog/SystemLog.h"

std::shared_ptr<SNSensorRenamer> SNSensorRenamer::create() {
  return std::make_shared<SNSensorRenamer>(Private{});
}

void SNSensorRenamer::renameSensor(int sensorID,
                                   const std::string& name,
                                   const std::string& token,
                                   SNSensorRenameDelegate* delegate) {
  newName_ = name;
  sensorID_ = sensorID;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    token_ = token;
  }
  delegate_ = delegate;

  if (sensorID_ == -1) {
    tollan::systemLog("Invalid sensor ID");
    auto self = shared_from_this();  // the delegate may let go of us
    if (delegate_)
      delegate_->sensorRenamerDidFailToRenameSensorWithError(*this,
                                                             SNSensorRenamerErrorInvalidSensorID);
    return;
  }

  nlohmann::json body = {{"sensor", {{"id", sensorID_}, {"location", newName_}}}};
  auto request = KVHTTPRequest::PUTRequestWithDictionary(
      body, "sensors/" + std::to_string(sensorID_) + ".json", shared_from_this());
  KVHTTPRequest* raw = request.get();
  request->startWithCompletionHandler(
      [self = shared_from_this()](int result) { self->_renameDidFinish(result); },
      [raw] { return raw->responseDictionary().is_object(); });
}

void SNSensorRenamer::_renameDidFinish(int result) {
  if (!delegate_)
    return;
  if (result == KVHTTPRequestErrorNone)
    delegate_->sensorRenamerDidRenameSensor(*this, newName_);
  else
    delegate_->sensorRenamerDidFailToRenameSensorWithError(
        *this, result == KVHTTPRequestErrorInvalidOutput ? SNSensorRenamerErrorInvalidResponse
                                                         : SNSensorRenamerErrorRequestFailed);
}

void SNSensorRenamer::authenticateRequest(KVHTTPRequest& request) {
  std::string token;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    token = token_;
  }
  request.addQueryParameter("token", token);
}
