#include "daemon/surveillance/SNSensorAlertEvent.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>

#include "foundation/logging/KVLog.h"
#include "foundation/settings/SNSensorDefaults.h"
#include "platform/runloop/ReleaseSoon.h"

namespace {

int intSetting(const char* key, int fallback) {
  nlohmann::json value = SNSensorDefaults::systemDefaults().valueForKey(key);
  if (value.is_number())
    return value.get<int>();
  if (value.is_boolean())
    return value.get<bool>() ? 1 : 0;
  return fallback;
}

// The server's record ID of a new event: a positive integer that fits the ID, sent as a number or
// as a string of decimal digits. Anything else (a sign, a fraction, spaces, an empty string, an
// ID too large to keep) is no ID.
std::optional<int32_t> eventIDInReply(const nlohmann::json& reply) {
  if (!reply.is_object())
    return std::nullopt;
  auto id = reply.find("id");
  if (id == reply.end())
    return std::nullopt;
  int64_t value = 0;
  if (id->is_number_unsigned()) {
    if (id->get<uint64_t>() > uint64_t(INT32_MAX))
      return std::nullopt;
    value = int64_t(id->get<uint64_t>());
  } else if (id->is_number_integer()) {
    value = id->get<int64_t>();
  } else if (id->is_string()) {
    const std::string& text = id->get_ref<const std::string&>();
    if (text.empty() || text.size() > 10)
      return std::nullopt;
    for (char c : text) {
      if (c < '0' || c > '9')
        return std::nullopt;
      value = value * 10 + (c - '0');
    }
  } else {
    return std::nullopt;
  }
  if (value <= 0 || value > INT32_MAX)
    return std::nullopt;
  return int32_t(value);
}

bool boolSetting(const char* key) {
  nlohmann::json value = SNSensorDefaults::systemDefaults().valueForKey(key);
  if (value.is_boolean())
    return value.get<bool>();
  if (value.is_number())
    return value.get<double>() != 0;
  return false;
}

// A time of the run loop's clock as the wall-clock date it stands for, in the local zone.
std::string describeDate(tollan::RunLoop& loop, tollan::Clock::TimePoint when) {
  auto wall = std::chrono::system_clock::now() -
              std::chrono::duration_cast<std::chrono::system_clock::duration>(loop.now() - when);
  std::time_t seconds = std::chrono::system_clock::to_time_t(wall);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
  return text;
}

}  // namespace

std::shared_ptr<SNSensorAlertEvent> SNSensorAlertEvent::create(int32_t sensorID,
                                                               std::optional<std::string> token,
                                                               ServiceFactory factory,
                                                               MotionScriptRunner runMotionScript) {
  auto event = std::make_shared<SNSensorAlertEvent>(Private{}, sensorID, std::move(token), factory,
                                                    std::move(runMotionScript));
  event->_startTimeoutTimer();
  return event;
}

SNSensorAlertEvent::SNSensorAlertEvent(Private,
                                       int32_t sensorID,
                                       std::optional<std::string> token,
                                       const ServiceFactory& factory,
                                       MotionScriptRunner runMotionScript)
    : loop_(tollan::RunLoop::main()),
      startDate_(loop_.now()),
      runMotionScript_(std::move(runMotionScript)) {
  service_ = factory ? factory(std::move(token), sensorID, this)
                     : std::make_shared<SNAlertEventService>(std::move(token), sensorID, this);
}

void SNSensorAlertEvent::_executeMotionScript() {
  if (runMotionScript_)
    runMotionScript_();
}

SNSensorAlertEvent::~SNSensorAlertEvent() {
  // A request of the service may outlive the event; its result must not reach it.
  if (service_)
    service_->setDelegate(nullptr);
}

void SNSensorAlertEvent::setDelegate(std::shared_ptr<SNSensorAlertEventDelegate> delegate) {
  delegate_ = std::move(delegate);
}

void SNSensorAlertEvent::setSensorID(int32_t sensorID) {
  service_->setSensorID(sensorID);
}

std::string SNSensorAlertEvent::description() const {
  char text[48];
  std::snprintf(text, sizeof text, "<SNSensorAlertEvent %p>", static_cast<const void*>(this));
  return text;
}

// ---- Admission ------------------------------------------------------------------------------

double SNSensorAlertEvent::_delayForImageIndex(int32_t index, bool face) {
  static const double kWithoutFace[] = {0, 1.5, 3.0, 4.5, 6.0};
  static const double kWithFace[] = {0, 0.75, 1.5, 2.0, 3.0};
  if (index < 0)
    index = 0;
  if (index > 4)
    index = 4;
  return face ? kWithFace[index] : kWithoutFace[index];
}

bool SNSensorAlertEvent::canAddImageWithFace(bool face) {
  if (!isOngoing_)
    return false;
  double delay = _delayForImageIndex(nAddedImages_, face);
  if (lastEventDate_ && tollan::seconds(delay) > loop_.now() - *lastEventDate_)
    return false;
  if (face)
    return true;
  if (boolSetting(SNUserDefaultsMotionDetectionFacesOnlyKey)) {
    KVLogInfo(TDSurveillanceCtl, "No face detected (required)");
    return false;
  }
  return true;
}

bool SNSensorAlertEvent::canAddMovie() const {
  return isOngoing_ && nAddedMovies_ < intSetting(SNUserDefaultsNMoviesPerEventKey, 1);
}

void SNSensorAlertEvent::addImage(SNAttachmentData image, SNAttachmentData thumbnail, bool face) {
  if (!canAddImageWithFace(face))
    return;
  KVLogTrace(TDSensorAlertEvent, "Adding image");
  _createEventIfNeeded();
  auto item = _newItem(std::move(image), std::move(thumbnail), SNAttachmentTypeImage);
  ++nAddedImages_;
  _enqueueNewItem(std::move(item));
  _refreshLastEventDate();
}

void SNSensorAlertEvent::addMovie(SNAttachmentData movie, SNAttachmentData thumbnail) {
  if (!canAddMovie())
    return;
  KVLogTrace(TDSensorAlertEvent, "Adding movie");
  ++nAddedMovies_;
  _enqueueNewItem(_newItem(std::move(movie), std::move(thumbnail), SNAttachmentTypeMovie));
}

std::shared_ptr<SNSensorAttachment> SNSensorAlertEvent::_newItem(SNAttachmentData data,
                                                                 SNAttachmentData thumbnail,
                                                                 int32_t type) {
  auto item = std::make_shared<SNSensorAttachment>();
  item->setUid(currentUID_++);
  item->setTimestamp(loop_.now());
  item->setData(std::move(data));
  item->setThumbnailData(std::move(thumbnail));
  item->setType(type);
  item->setNUploadAttempts(0);
  return item;
}

void SNSensorAlertEvent::_createEventIfNeeded() {
  if (eventCreationInProgress_ || wasCreatedOnServer_)
    return;
  eventCreationInProgress_ = true;
  service_->createAlertEvent();
  _executeMotionScript();
}

void SNSensorAlertEvent::_refreshLastEventDate() {
  lastEventDate_ = loop_.now();
}

// ---- Queue ----------------------------------------------------------------------------------

void SNSensorAlertEvent::_enqueueNewItem(std::shared_ptr<SNSensorAttachment> item) {
  queuedItems_.push_back(std::move(item));
  _refreshQueues();
  _executeMotionScript();
}

void SNSensorAlertEvent::_refreshQueues() {
  if (itemsBeingSent_.empty())
    _dequeueItem();
  _reevaluatePossibleRelease();
}

void SNSensorAlertEvent::_dequeueItem() {
  if (queuedItems_.empty())
    return;
  if (eventID_ == 0) {
    KVLogInfo(TDSensorAlertEvent, "No event ID set yet, postponing dequeuing of items");
    return;
  }
  std::shared_ptr<SNSensorAttachment> item = queuedItems_.front();
  queuedItems_.pop_front();
  item->setEventID(eventID_);
  itemsBeingSent_.push_back(item);
  KVLogTrace(TDSensorAlertEvent, "Dequeued %s (queue %i, in progress %i)", item->typeName(),
             static_cast<int>(queuedItems_.size()), static_cast<int>(itemsBeingSent_.size()));
  service_->createAttachment(item);
}

bool SNSensorAlertEvent::_isBeingSent(SNAlertEventService* service,
                                      const std::shared_ptr<SNSensorAttachment>& item) const {
  if (service != service_.get())
    return false;
  for (const auto& sending : itemsBeingSent_)
    if (sending == item)
      return true;
  return false;
}

void SNSensorAlertEvent::_finishItemBeingSent(const std::shared_ptr<SNSensorAttachment>& item) {
  _holdUntilCallChainReturns();
  itemsBeingSent_.remove(item);
  _refreshQueues();
}

void SNSensorAlertEvent::eventServiceDidFinishCreatingAttachment(
    SNAlertEventService* service,
    const std::shared_ptr<SNSensorAttachment>& attachment) {
  if (!_isBeingSent(service, attachment))
    return;
  KVLogTrace(TDSensorAlertEvent, "Finished creating attachment %s",
             attachment->description().c_str());
  service_->uploadDataForAttachment(attachment);
}

void SNSensorAlertEvent::eventServiceDidFailCreatingAttachment(
    SNAlertEventService* service,
    const std::shared_ptr<SNSensorAttachment>& attachment) {
  if (!_isBeingSent(service, attachment))
    return;
  KVLogError(TDSensorAlertEvent, "Failed to create attachment %s",
             attachment->description().c_str());
  _finishItemBeingSent(attachment);
}

void SNSensorAlertEvent::eventServiceDidFinishSendingDataForAttachment(
    SNAlertEventService* service,
    const std::shared_ptr<SNSensorAttachment>& attachment) {
  if (!_isBeingSent(service, attachment))
    return;
  _finishItemBeingSent(attachment);
}

void SNSensorAlertEvent::eventServiceDidFailSendingDataForAttachment(
    SNAlertEventService* service,
    const std::shared_ptr<SNSensorAttachment>& attachment) {
  if (!_isBeingSent(service, attachment))
    return;
  KVLogError(TDSensorAlertEvent, "Failed to send data for attachment %s",
             attachment->description().c_str());
  _finishItemBeingSent(attachment);
}

// ---- The server event -----------------------------------------------------------------------

void SNSensorAlertEvent::eventServiceDidFinishCreatingAlertEvent(SNAlertEventService* service,
                                                                 const nlohmann::json& reply) {
  if (service != service_.get() || !eventCreationInProgress_)
    return;
  _holdUntilCallChainReturns();
  eventCreationInProgress_ = false;
  wasCreatedOnServer_ = true;
  if (std::optional<int32_t> id = eventIDInReply(reply)) {
    eventID_ = *id;
    KVLogDebug(TDSensorAlertEvent, "Obtained event ID %i", eventID_);
    _refreshQueues();
  } else {
    KVLogError(TDSensorAlertEvent, "Got no event ID from server!");
    _end();
  }
  _reevaluatePossibleRelease();
}

void SNSensorAlertEvent::eventServiceDidFailCreatingAlertEvent(SNAlertEventService* service) {
  if (service != service_.get() || !eventCreationInProgress_)
    return;
  _holdUntilCallChainReturns();
  eventCreationInProgress_ = false;
  wasCreatedOnServer_ = true;
  KVLogError(TDSensorAlertEvent, "Couldn't create event on server");
  _end();
  _reevaluatePossibleRelease();
}

// ---- Ending and lifetime --------------------------------------------------------------------

void SNSensorAlertEvent::_startTimeoutTimer() {
  timerHold_ = shared_from_this();
  std::weak_ptr<SNSensorAlertEvent> weak = weak_from_this();
  timeoutTimer_.startRepeating(tollan::seconds(kTimeoutCheckInterval), [weak] {
    if (auto event = weak.lock())
      event->_timeOutTimerDidFire();
  });
}

void SNSensorAlertEvent::_timeOutTimerDidFire() {
  tollan::Clock::TimePoint reference = lastEventDate_.value_or(startDate_);
  int timeout = intSetting(SNUserDefaultsNSecondsBeforeEventTimeoutKey, 600);
  if (loop_.now() - reference <= std::chrono::seconds(timeout))
    return;
  _holdUntilCallChainReturns();
  _end([this] {
    std::string date = lastEventDate_ ? describeDate(loop_, *lastEventDate_) : "(null)";
    KVLogInfo(TDSensorAlertEvent, "Stopped due to timeout (last event date was %s)", date.c_str());
  });
}

void SNSensorAlertEvent::stop() {
  _holdUntilCallChainReturns();
  _end();
}

void SNSensorAlertEvent::_end(const std::function<void()>& timeoutLog) {
  if (!_stopOngoing())
    return;
  if (timeoutLog)
    timeoutLog();
  if (!didTellDelegate_) {
    didTellDelegate_ = true;
    if (delegate_)
      delegate_->sensorAlertEventDidFinish(this);
  }
}

// Acts once. Nothing is left for the timeout check to decide, so it stops and lets go of the
// event; the event holds itself instead while it still has work that can complete.
bool SNSensorAlertEvent::_stopOngoing() {
  if (!isOngoing_)
    return false;
  isOngoing_ = false;
  timeoutTimer_.invalidate();
  _reevaluatePossibleRelease();
  if (!_canBeSafelyReleased() && !didRetainSelf_) {
    KVLogTrace(TDSensorAlertEvent,
               "Queue not empty (and/or not created on server yet) but ended ongoing -- "
               "retaining %s",
               description().c_str());
    self_ = shared_from_this();
    didRetainSelf_ = true;
  }
  _releaseLater(std::move(timerHold_));
  return true;
}

bool SNSensorAlertEvent::_canBeSafelyReleased() const {
  return queuedItems_.empty() && itemsBeingSent_.empty() && !eventCreationInProgress_;
}

void SNSensorAlertEvent::_reevaluatePossibleRelease() {
  if (isOngoing_)
    return;
  // Without an event ID, and with none on its way, the queued items can never be sent.
  if (eventID_ == 0 && !eventCreationInProgress_ && !queuedItems_.empty()) {
    KVLogInfo(TDSensorAlertEvent, "No event on server; dropping %i queued items",
              static_cast<int>(queuedItems_.size()));
    queuedItems_.clear();
  }
  if (!_canBeSafelyReleased() || !didRetainSelf_)
    return;
  didRetainSelf_ = false;
  KVLogTrace(TDSensorAlertEvent,
             "Queues empty, event was created on server and not ongoing -- releasing %s",
             description().c_str());
  _releaseLater(std::move(self_));
}

void SNSensorAlertEvent::_holdUntilCallChainReturns() {
  _releaseLater(weak_from_this().lock());
}

void SNSensorAlertEvent::_releaseLater(std::shared_ptr<SNSensorAlertEvent> reference) {
  tollan::releaseSoon(std::move(reference), loop_);
}
