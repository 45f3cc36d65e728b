#include "daemon/core/SNAlertEventService.h"

#include <climits>
#include <cstdio>

#include "daemon/core/KVServiceReachabilityMonitor.h"
#include "foundation/http/KVHTTPRequest.h"
#include "foundation/logging/KVLog.h"
#include "platform/runloop/RunLoop.h"

namespace {

// The service's IDs are positive 32-bit numbers; anything else cannot be used in a path.
std::optional<int> positiveID(const nlohmann::json& value) {
  if (!value.is_number_integer())
    return std::nullopt;
  if (value.is_number_unsigned()) {
    uint64_t id = value.get<uint64_t>();
    if (id == 0 || id > INT_MAX)
      return std::nullopt;
    return static_cast<int>(id);
  }
  int64_t id = value.get<int64_t>();
  if (id <= 0 || id > INT_MAX)
    return std::nullopt;
  return static_cast<int>(id);
}

// "/uploads/7/data" of "https://host:443/uploads/7/data?signature=...".
std::string pathOfURL(const std::string& url) {
  size_t start = url.find("://");
  start = url.find('/', start == std::string::npos ? 0 : start + 3);
  if (start == std::string::npos)
    return "/";
  size_t end = url.find_first_of("?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string bytesOf(const SNAttachmentData& data) {
  return data ? std::string(data->begin(), data->end()) : std::string();
}

double kilobytes(const SNAttachmentData& data) {
  return static_cast<float>(data ? data->size() : 0) / 1024.0f;
}

}  // namespace

SNAlertEventService::SNAlertEventService(std::optional<std::string> token,
                                         int sensorID,
                                         SNAlertEventServiceDelegate* delegate)
    : SNSensorSpecificNetworkService(std::move(token), sensorID), delegate_(delegate) {}

SNAlertEventService::~SNAlertEventService() = default;

std::shared_ptr<SNAlertEventService> SNAlertEventService::_self() {
  return std::static_pointer_cast<SNAlertEventService>(shared_from_this());
}

void SNAlertEventService::createAlertEvent() {
  KVLogInfo(TDAlertEventSvc, "Creating new alert event for sensor %i", sensorID());
  char path[48];
  std::snprintf(path, sizeof path, "alert/%i.json", sensorID());
  auto request = KVHTTPRequest::POSTRequestWithPath(path, credentials());
  KVHTTPRequest* raw = request.get();
  _addRequest(request);
  request->startWithCompletionHandler(
      [self = _self(), request](int error) {
        self->_removeRequest(request);
        if (error != KVHTTPRequestErrorNone) {
          if (self->delegate_)
            self->delegate_->eventServiceDidFailCreatingAlertEvent(self.get());
          return;
        }
        KVServiceReachabilityMonitor::reportNetworkActivity();
        nlohmann::json answer = request->responseDictionary();
        // An answer without a usable ID is relayed as such, so that the event ends as a failed
        // creation instead of waiting for an ID that never comes.
        nlohmann::json reply = nlohmann::json::object();
        if (auto id = positiveID(answer.value("id", nlohmann::json()))) {
          reply["id"] = *id;
          KVLogInfo(TDAlertEventSvc, "Created new alert event with ID %i", *id);
        }
        if (self->delegate_)
          self->delegate_->eventServiceDidFinishCreatingAlertEvent(self.get(), reply);
      },
      [raw] {
        if (raw->responseDictionary().is_object())
          return true;
        KVLogError(TDAlertEventSvc, "Unexpected response creating event: %s",
                   raw->responseLogText().c_str());
        return false;
      });
}

void SNAlertEventService::createAttachment(std::shared_ptr<SNSensorAttachment> attachment) {
  nlohmann::json body = {
      {"attachment",
       {{"alert_event_id", attachment->eventID()}, {"kind", attachment->typeName()}}}};
  auto request = KVHTTPRequest::POSTRequestWithDictionary(body, "attachments.json", credentials());
  KVHTTPRequest* raw = request.get();
  _addRequest(request);
  request->startWithCompletionHandler(
      [self = _self(), request, attachment](int error) {
        self->_removeRequest(request);
        if (error != KVHTTPRequestErrorNone) {
          KVLogError(TDAlertEventSvc, "Attachment creation failed with error %i", error);
          if (self->delegate_)
            self->delegate_->eventServiceDidFailCreatingAttachment(self.get(), attachment);
          return;
        }
        KVServiceReachabilityMonitor::reportNetworkActivity();
        nlohmann::json answer = request->responseDictionary();
        int id = positiveID(answer["id"]).value_or(0);
        attachment->setAttachmentID(id);
        attachment->setRemoteURL(answer["put_url"].get<std::string>());
        attachment->setRemoteThumbnailURL(answer["put_thumbnail_url"].get<std::string>());
        KVLogInfo(TDAlertEventSvc, "Created new attachment with ID %i", id);
        if (self->delegate_)
          self->delegate_->eventServiceDidFinishCreatingAttachment(self.get(), attachment);
      },
      [raw] {
        // Besides being present, the values must be usable: an ID for the paths and two URLs.
        nlohmann::json answer = raw->responseDictionary();
        auto string = [&](const char* key) {
          return answer.contains(key) && answer[key].is_string() &&
                 !answer[key].get_ref<const std::string&>().empty();
        };
        if (answer.is_object() && answer.contains("id") && positiveID(answer["id"]) &&
            string("put_url") && string("put_thumbnail_url"))
          return true;
        KVLogError(TDAlertEventSvc, "Attachment creation response not complete (%s)",
                   raw->responseLogText().c_str());
        return false;
      });
}

void SNAlertEventService::uploadDataForAttachment(std::shared_ptr<SNSensorAttachment> attachment) {
  const bool hasData = !attachment->remoteURL().empty();
  const bool hasThumbnail = !attachment->remoteThumbnailURL().empty();
  if (!hasData || !hasThumbnail) {
    KVLogError(TDAlertEventSvc, "Attachment has no upload url (for %s/%s)",
               hasData ? "-" : "regular data", hasThumbnail ? "-" : "thumbnail data");
    // Reported, not dropped: the event sends one item at a time and would otherwise wait for
    // this one for ever.
    attachment->setDataStatus(hasData ? SNAttachmentDataStatusPending
                                      : SNAttachmentDataStatusFailed);
    attachment->setThumbnailDataStatus(hasThumbnail ? SNAttachmentDataStatusPending
                                                    : SNAttachmentDataStatusFailed);
    _reportSendingFailedLater(attachment);
    return;
  }
  KVLogTrace(TDAlertEventSvc,
             "Sending data for attachment %i (full %3.1f kB, thumbnail %3.1f kB) to %s",
             attachment->attachmentID(), kilobytes(attachment->data()),
             kilobytes(attachment->thumbnailData()), pathOfURL(attachment->remoteURL()).c_str());
  attachment->setDataStatus(SNAttachmentDataStatusPending);
  attachment->setThumbnailDataStatus(SNAttachmentDataStatusPending);
  attachment->setNUploadAttempts(0);
  attachment->setNThumbnailUploadAttempts(0);
  _uploadPart(attachment, false);
  _uploadPart(attachment, true);
}

void SNAlertEventService::_uploadPart(const std::shared_ptr<SNSensorAttachment>& attachment,
                                      bool thumbnail) {
  const std::string& url = thumbnail ? attachment->remoteThumbnailURL() : attachment->remoteURL();
  if (!SNIsHTTPSURL(url)) {
    // The URL comes from the service's answer; another scheme could write files or talk to
    // anything the daemon can reach, as root.
    KVLogError(TDAlertEventSvc,
               "Refusing to upload %s data for attachment %i to a URL that is not https",
               thumbnail ? "thumbnail" : "regular", attachment->attachmentID());
    tollan::RunLoop::main().post([self = _self(), attachment, thumbnail] {
      self->_partDidEnd(attachment, thumbnail, false);
    });
    return;
  }
  auto request = KVHTTPRequest::PUTRequestWithDataURL(
      bytesOf(thumbnail ? attachment->thumbnailData() : attachment->data()), url, nullptr);
  request->setNumberOfAttempts(kUploadAttempts);
  KVHTTPRequest* raw = request.get();
  request->startWithCompletionHandler([self = _self(), attachment, thumbnail, raw](int error) {
    const char* part = thumbnail ? "thumbnail" : "regular";
    if (error != KVHTTPRequestErrorNone) {
      KVLogError(TDAlertEventSvc,
                 "Failed uploading %s data for attachment %i and aborting (error %i, response %s)",
                 part, attachment->attachmentID(), error, raw->responseLogText().c_str());
      self->_partDidEnd(attachment, thumbnail, false);
      return;
    }
    KVLogTrace(TDAlertEventSvc, "Finished uploading %s data for attachment %i", part,
               attachment->attachmentID());
    KVServiceReachabilityMonitor::reportNetworkActivity();
    self->_partDidEnd(attachment, thumbnail, true);
  });
}

void SNAlertEventService::_partDidEnd(const std::shared_ptr<SNSensorAttachment>& attachment,
                                      bool thumbnail,
                                      bool uploaded) {
  int32_t status = uploaded ? SNAttachmentDataStatusUploaded : SNAttachmentDataStatusFailed;
  if (thumbnail)
    attachment->setThumbnailDataStatus(status);
  else
    attachment->setDataStatus(status);
  _handlePartialUploadCompletedOrFailedForAttachment(attachment);
}

// Both parts end on the main thread one after the other, so exactly one of them gets past the
// pending check.
void SNAlertEventService::_handlePartialUploadCompletedOrFailedForAttachment(
    const std::shared_ptr<SNSensorAttachment>& attachment) {
  if (attachment->dataStatus() == SNAttachmentDataStatusPending ||
      attachment->thumbnailDataStatus() == SNAttachmentDataStatusPending)
    return;
  if (attachment->dataStatus() != SNAttachmentDataStatusUploaded ||
      attachment->thumbnailDataStatus() != SNAttachmentDataStatusUploaded) {
    // The service is not told that the upload is complete: it would take a missing part as
    // there.
    KVLogError(TDAlertEventSvc, "Failed uploading data for attachment %i",
               attachment->attachmentID());
    if (delegate_)
      delegate_->eventServiceDidFailSendingDataForAttachment(this, attachment);
    return;
  }
  char path[64];
  std::snprintf(path, sizeof path, "attachments/%i/upload_complete", attachment->attachmentID());
  KVHTTPRequest::POSTRequestWithPath(path, credentials())->start();
  KVLogInfo(TDAlertEventSvc, "Succeeded uploading data for attachment %i",
            attachment->attachmentID());
  if (delegate_)
    delegate_->eventServiceDidFinishSendingDataForAttachment(this, attachment);
}

void SNAlertEventService::_reportSendingFailedLater(
    const std::shared_ptr<SNSensorAttachment>& attachment) {
  tollan::RunLoop::main().post([self = _self(), attachment] {
    if (self->delegate_)
      self->delegate_->eventServiceDidFailSendingDataForAttachment(self.get(), attachment);
  });
}
