// The service side of one alert event. Each SNSensorAlertEvent owns one and, through it, creates
// itself on the service ("alert/%i.json"), creates one attachment per queued still or movie
// ("attachments.json") and uploads the attachment's data and thumbnail to the two URLs that the
// service names for it. The two uploads run at the same time; when both are through, the service
// hears "attachments/%i/upload_complete" and the delegate hears how it went.
//
//   auto service = std::make_shared<SNAlertEventService>(token, sensorID, event);
//   service->createAlertEvent();                       // ->
//   eventServiceDidFinishCreatingAlertEvent service->createAttachment(item);                   //
//   -> eventServiceDidFinishCreatingAttachment service->uploadDataForAttachment(item); // ->
//   ...DidFinishSendingDataForAttachment
//
// The state of an upload lives in the attachment record, not here. The service keeps itself alive
// while a request it follows runs, so a result can reach the delegate after the owner let go; the
// owner clears the delegate when it goes away first. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/core/SNAuthenticatedNetworkService.h"
#include "daemon/core/SNSensorAttachment.h"

class KVHTTPRequest;
class SNAlertEventService;

// Every operation is optional; each result arrives once, on the main thread, and never from inside
// the call that started the work.
class SNAlertEventServiceDelegate {
 public:
  virtual ~SNAlertEventServiceDelegate() = default;
  // `reply` is {"id": event ID} when the service named a usable ID, and an empty object when its
  // answer had none.
  virtual void eventServiceDidFinishCreatingAlertEvent(SNAlertEventService* service,
                                                       const nlohmann::json& reply) {
    (void)service;
    (void)reply;
  }
  virtual void eventServiceDidFailCreatingAlertEvent(SNAlertEventService* service) {
    (void)service;
  }
  // The attachment now carries its ID and both upload URLs.
  virtual void eventServiceDidFinishCreatingAttachment(
      SNAlertEventService* service,
      const std::shared_ptr<SNSensorAttachment>& attachment) {
    (void)service;
    (void)attachment;
  }
  virtual void eventServiceDidFailCreatingAttachment(
      SNAlertEventService* service,
      const std::shared_ptr<SNSensorAttachment>& attachment) {
    (void)service;
    (void)attachment;
  }
  // Both parts were uploaded and the service was told so.
  virtual void eventServiceDidFinishSendingDataForAttachment(
      SNAlertEventService* service,
      const std::shared_ptr<SNSensorAttachment>& attachment) {
    (void)service;
    (void)attachment;
  }
  // At least one part was not uploaded; the service is not told that the upload is complete.
  virtual void eventServiceDidFailSendingDataForAttachment(
      SNAlertEventService* service,
      const std::shared_ptr<SNSensorAttachment>& attachment) {
    (void)service;
    (void)attachment;
  }
};

class SNAlertEventService : public SNSensorSpecificNetworkService {
 public:
  // Attempts of each of the two uploads of an attachment.
  static constexpr int kUploadAttempts = 3;

  // The delegate is not owned.
  SNAlertEventService(std::optional<std::string> token,
                      int sensorID,
                      SNAlertEventServiceDelegate* delegate);
  ~SNAlertEventService() override;

  void setDelegate(SNAlertEventServiceDelegate* delegate) { delegate_ = delegate; }
  SNAlertEventServiceDelegate* delegate() const { return delegate_; }

  // Virtual so that the alert event's tests can stand in for the service.
  virtual void createAlertEvent();
  virtual void createAttachment(std::shared_ptr<SNSensorAttachment> attachment);
  // The attachment must carry both upload URLs, as it does after a successful createAttachment().
  // Upload URLs must be https; a part with any other URL fails without being sent.
  virtual void uploadDataForAttachment(std::shared_ptr<SNSensorAttachment> attachment);

 private:
  std::shared_ptr<SNAlertEventService> _self();
  void _uploadPart(const std::shared_ptr<SNSensorAttachment>& attachment, bool thumbnail);
  void _partDidEnd(const std::shared_ptr<SNSensorAttachment>& attachment,
                   bool thumbnail,
                   bool uploaded);
  void _handlePartialUploadCompletedOrFailedForAttachment(
      const std::shared_ptr<SNSensorAttachment>& attachment);
  void _reportSendingFailedLater(const std::shared_ptr<SNSensorAttachment>& attachment);

  SNAlertEventServiceDelegate* delegate_;
};
