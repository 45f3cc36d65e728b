// One alarm incident as the service records it: a server-side alert event to which the daemon
// attaches stills (each with a thumbnail) and a few movies. The surveillance controller makes one
// at the first motion, asks it before every still whether a still may be taken now, and hands it
// the encoded stills and movies:
//
//   auto event = SNSensorAlertEvent::create(sensorID, token);
//   event->setDelegate(controller);                 // sensorAlertEventDidFinish()
//   if (event->canAddImageWithFace(face)) event->addImage(jpeg, thumbnail, face);
//
// The event paces the stills (a growing minimum gap, shorter for a face), keeps the movie quota,
// asks for the server event with its first still, and sends its items one at a time, oldest
// first, through its own SNAlertEventService. It ends once: when no still has come for
// "nSecondsBeforeEventTimeout" seconds (checked every 2 s), at stop(), or when the server event
// could not be created; each end tells the delegate at once, so the controller starts a new event
// at the next motion. An ended event accepts nothing, but keeps itself alive until the items it
// can still send are through; items that can never be sent (no server event will ever come) are
// dropped at the end. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "daemon/core/SNAlertEventService.h"
#include "daemon/core/SNSensorAttachment.h"
#include "platform/runloop/RunLoop.h"

class SNSensorAlertEvent;

class SNSensorAlertEventDelegate {
 public:
  virtual ~SNSensorAlertEventDelegate() = default;
  // Once per event, when it has ended; the event may still be sending what it holds.
  virtual void sensorAlertEventDidFinish(SNSensorAlertEvent* event) { (void)event; }
};

class SNSensorAlertEvent : public std::enable_shared_from_this<SNSensorAlertEvent>,
                           public SNAlertEventServiceDelegate {
  struct Private {};

 public:
  // Makes the event's service; the daemon's is SNAlertEventService itself.
  using ServiceFactory =
      std::function<std::shared_ptr<SNAlertEventService>(std::optional<std::string> token,
                                                         int sensorID,
                                                         SNAlertEventServiceDelegate* delegate)>;

  // Timeout check period.
  static constexpr double kTimeoutCheckInterval = 2.0;

  // Runs the user's motion script (SNEventScripting::executeMotionScript in the daemon).
  using MotionScriptRunner = std::function<void()>;

  // Starts the event, and its timeout check, on the main loop. Without `runMotionScript` no
  // script runs.
  static std::shared_ptr<SNSensorAlertEvent> create(int32_t sensorID,
                                                    std::optional<std::string> token,
                                                    ServiceFactory factory = nullptr,
                                                    MotionScriptRunner runMotionScript = nullptr);

  SNSensorAlertEvent(Private,
                     int32_t sensorID,
                     std::optional<std::string> token,
                     const ServiceFactory& factory,
                     MotionScriptRunner runMotionScript);
  ~SNSensorAlertEvent() override;
  SNSensorAlertEvent(const SNSensorAlertEvent&) = delete;
  SNSensorAlertEvent& operator=(const SNSensorAlertEvent&) = delete;

  // The event holds a counted reference to its delegate.
  void setDelegate(std::shared_ptr<SNSensorAlertEventDelegate> delegate);
  const std::shared_ptr<SNSensorAlertEventDelegate>& delegate() const { return delegate_; }
  // Later requests of this event go out for the new sensor.
  void setSensorID(int32_t sensorID);

  bool isOngoing() const { return isOngoing_; }
  bool canAddImageWithFace(bool face);
  bool canAddMovie() const;
  // Each does nothing unless the matching can... answers true.
  void addImage(SNAttachmentData image, SNAttachmentData thumbnail, bool face);
  void addMovie(SNAttachmentData movie, SNAttachmentData thumbnail);
  // Ends the event; the delegate hears sensorAlertEventDidFinish() before this returns.
  void stop();

  std::string description() const;

  // SNAlertEventServiceDelegate
  void eventServiceDidFinishCreatingAlertEvent(SNAlertEventService* service,
                                               const nlohmann::json& reply) override;
  void eventServiceDidFailCreatingAlertEvent(SNAlertEventService* service) override;
  void eventServiceDidFinishCreatingAttachment(
      SNAlertEventService* service,
      const std::shared_ptr<SNSensorAttachment>& attachment) override;
  void eventServiceDidFailCreatingAttachment(
      SNAlertEventService* service,
      const std::shared_ptr<SNSensorAttachment>& attachment) override;
  void eventServiceDidFinishSendingDataForAttachment(
      SNAlertEventService* service,
      const std::shared_ptr<SNSensorAttachment>& attachment) override;
  void eventServiceDidFailSendingDataForAttachment(
      SNAlertEventService* service,
      const std::shared_ptr<SNSensorAttachment>& attachment) override;

 private:
  static double _delayForImageIndex(int32_t index, bool face);
  void _startTimeoutTimer();
  void _timeOutTimerDidFire();
  void _createEventIfNeeded();
  std::shared_ptr<SNSensorAttachment> _newItem(SNAttachmentData data,
                                               SNAttachmentData thumbnail,
                                               int32_t type);
  void _enqueueNewItem(std::shared_ptr<SNSensorAttachment> item);
  void _refreshQueues();
  void _dequeueItem();
  void _finishItemBeingSent(const std::shared_ptr<SNSensorAttachment>& item);
  bool _isBeingSent(SNAlertEventService* service,
                    const std::shared_ptr<SNSensorAttachment>& item) const;
  void _refreshLastEventDate();
  void _executeMotionScript();
  // Ends the event once and tells the delegate; `timeoutLog` goes out in between.
  void _end(const std::function<void()>& timeoutLog = nullptr);
  bool _stopOngoing();
  bool _canBeSafelyReleased() const;
  void _reevaluatePossibleRelease();
  // Keeps the event until the current call chain has returned, whoever lets go of it meanwhile.
  void _holdUntilCallChainReturns();
  void _releaseLater(std::shared_ptr<SNSensorAlertEvent> reference);

  std::shared_ptr<SNAlertEventService> service_;
  std::shared_ptr<SNSensorAlertEventDelegate> delegate_;
  int32_t eventID_ = 0;
  bool isOngoing_ = true;
  bool didRetainSelf_ = false;
  bool wasCreatedOnServer_ = false;
  bool eventCreationInProgress_ = false;
  bool didTellDelegate_ = false;
  tollan::RunLoop& loop_;
  tollan::Timer timeoutTimer_{loop_};
  std::optional<tollan::Clock::TimePoint> lastEventDate_;
  tollan::Clock::TimePoint startDate_;
  MotionScriptRunner runMotionScript_;
  std::list<std::shared_ptr<SNSensorAttachment>> queuedItems_;
  std::list<std::shared_ptr<SNSensorAttachment>> itemsBeingSent_;
  int32_t currentUID_ = 1;
  int32_t nAddedMovies_ = 0;
  int32_t nAddedImages_ = 0;
  // The running timeout check's hold on the event, and the ended event's hold on itself.
  std::shared_ptr<SNSensorAlertEvent> timerHold_;
  std::shared_ptr<SNSensorAlertEvent> self_;
};
