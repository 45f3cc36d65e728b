// One queued item of an alert event, a still or a movie, as it travels to the service. The alert
// event (SNSensorAlertEvent) creates and fills it when it accepts the item; the alert event service
// (SNAlertEventService) writes the service's answers into it and records how each of its two
// uploads ended. The record has no behaviour of its own and lives on the main thread.
//
// The byte buffers are shared and read-only, so a movie is never copied on its way through the
// queue; dropping the record drops its share of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/runloop/Clock.h"

// Bytes of a still, a movie or a thumbnail; null means none.
using SNAttachmentData = std::shared_ptr<const std::vector<uint8_t>>;

enum SNAttachmentType : int32_t {
  SNAttachmentTypeMovie = 0,
  SNAttachmentTypeImage = 1,
};

// How one of the two uploads of an item ended. A fresh record is pending in both.
enum SNAttachmentDataStatus : int32_t {
  SNAttachmentDataStatusPending = 0,
  SNAttachmentDataStatusFailed = 1,
  SNAttachmentDataStatusUploaded = 2,
};

class SNSensorAttachment {
 public:
  SNSensorAttachment() = default;

  int32_t uid() const { return uid_; }
  void setUid(int32_t uid) { uid_ = uid; }
  int32_t type() const { return type_; }
  void setType(int32_t type) { type_ = type; }
  tollan::Clock::TimePoint timestamp() const { return timestamp_; }
  void setTimestamp(tollan::Clock::TimePoint timestamp) { timestamp_ = timestamp; }
  const SNAttachmentData& data() const { return data_; }
  void setData(SNAttachmentData data) { data_ = std::move(data); }
  const SNAttachmentData& thumbnailData() const { return thumbnailData_; }
  void setThumbnailData(SNAttachmentData data) { thumbnailData_ = std::move(data); }
  int32_t eventID() const { return eventID_; }
  void setEventID(int32_t eventID) { eventID_ = eventID; }
  int32_t attachmentID() const { return attachmentID_; }
  void setAttachmentID(int32_t attachmentID) { attachmentID_ = attachmentID; }
  // Empty until the service has named it.
  const std::string& remoteURL() const { return remoteURL_; }
  void setRemoteURL(std::string url) { remoteURL_ = std::move(url); }
  const std::string& remoteThumbnailURL() const { return remoteThumbnailURL_; }
  void setRemoteThumbnailURL(std::string url) { remoteThumbnailURL_ = std::move(url); }
  int32_t nCreationAttempts() const { return nCreationAttempts_; }
  void setNCreationAttempts(int32_t n) { nCreationAttempts_ = n; }
  int32_t nUploadAttempts() const { return nUploadAttempts_; }
  void setNUploadAttempts(int32_t n) { nUploadAttempts_ = n; }
  int32_t nThumbnailUploadAttempts() const { return nThumbnailUploadAttempts_; }
  void setNThumbnailUploadAttempts(int32_t n) { nThumbnailUploadAttempts_ = n; }
  int32_t thumbnailDataStatus() const { return thumbnailDataStatus_; }
  void setThumbnailDataStatus(int32_t status) { thumbnailDataStatus_ = status; }
  int32_t dataStatus() const { return dataStatus_; }
  void setDataStatus(int32_t status) { dataStatus_ = status; }

  // "image" for a still, "movie" for anything else.
  const char* typeName() const { return type_ == SNAttachmentTypeImage ? "image" : "movie"; }
  // "<SNSensorAttachment 0x...: image>", for log lines.
  std::string description() const;

 private:
  int32_t uid_ = 0;
  int32_t type_ = SNAttachmentTypeMovie;
  tollan::Clock::TimePoint timestamp_{};
  SNAttachmentData data_;
  SNAttachmentData thumbnailData_;
  int32_t eventID_ = 0;
  int32_t attachmentID_ = 0;
  std::string remoteURL_;
  std::string remoteThumbnailURL_;
  int32_t nCreationAttempts_ = 0;
  int32_t nUploadAttempts_ = 0;
  int32_t nThumbnailUploadAttempts_ = 0;
  int32_t thumbnailDataStatus_ = SNAttachmentDataStatusPending;
  int32_t dataStatus_ = SNAttachmentDataStatusPending;
};
