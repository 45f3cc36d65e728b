/*
 * Plays polkit's authority on the system bus: it takes polkit's name, decodes each
 * CheckAuthorization call, records it and replies with the answer set last. The constructor does
 * all the bus setup and then hands the connection to a serving thread, which alone uses it until
 * the destructor has joined that thread. The recorded checks and the answer are shared with the
 * test's thread under the mutex.
 */
#include "platform/authorization/testing/FakePolkit.h"

#include <cstring>

#include <systemd/sd-bus.h>

namespace tollan {
namespace {

// Reads the subject, a kind and a dictionary of details in any order. sd-bus reads a message front
// to back, so each container entered must be left again before the action id after it can be read.
int readSubject(sd_bus_message* m, FakePolkit::Check* check) {
  const char* kind = nullptr;
  int r = sd_bus_message_enter_container(m, 'r', "sa{sv}");
  if (r >= 0)
    r = sd_bus_message_read(m, "s", &kind);
  if (r >= 0)
    check->subjectKind = kind;
  if (r >= 0)
    r = sd_bus_message_enter_container(m, 'a', "{sv}");
  while (r >= 0) {
    r = sd_bus_message_enter_container(m, 'e', "sv");
    // 0 means the dictionary has no more entries; it is not an error, so the two exits below still
    // run, first from the array and then from the struct.
    if (r <= 0)
      break;
    const char* key = nullptr;
    r = sd_bus_message_read(m, "s", &key);
    if (r < 0)
      break;
    if (std::strcmp(key, "pid") == 0)
      r = sd_bus_message_read(m, "v", "u", &check->pid);
    else if (std::strcmp(key, "start-time") == 0)
      r = sd_bus_message_read(m, "v", "t", &check->startTime);
    else if (std::strcmp(key, "uid") == 0)
      r = sd_bus_message_read(m, "v", "i", &check->uid);
    else
      r = sd_bus_message_skip(m, "v");
    if (r >= 0)
      r = sd_bus_message_exit_container(m);
  }
  if (r >= 0)
    r = sd_bus_message_exit_container(m);
  if (r >= 0)
    r = sd_bus_message_exit_container(m);
  return r;
}

}  // namespace

FakePolkit::FakePolkit() {
  static const sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})",
                    &FakePolkit::checkAuthorization, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  if (sd_bus_open_system(&bus_) < 0) {
    bus_ = nullptr;
    return;
  }
  if (sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/PolicyKit1/Authority",
                               "org.freedesktop.PolicyKit1.Authority", kVtable, this) < 0 ||
      sd_bus_request_name(bus_, "org.freedesktop.PolicyKit1", 0) < 0) {
    // A failed setup leaves bus_ null, which is what isRunning() looks at, and starts no thread.
    sd_bus_slot_unref(slot_);
    slot_ = nullptr;
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    return;
  }
  // Started last, once the object and the name are in place, as the thread uses the connection
  // from here on.
  thread_ = std::thread([this] { serve(); });
}

FakePolkit::~FakePolkit() {
  // The thread has to end before the slot and the bus are released, because serve() works on them.
  stopping_ = true;
  if (thread_.joinable())
    thread_.join();
  sd_bus_slot_unref(slot_);
  sd_bus_flush_close_unref(bus_);
}

void FakePolkit::answer(bool authorized, bool dismissed) {
  std::lock_guard<std::mutex> lock(mutex_);
  authorized_ = authorized;
  dismissed_ = dismissed;
}

std::vector<FakePolkit::Check> FakePolkit::checks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return checks_;
}

void FakePolkit::serve() {
  while (!stopping_) {
    int r = sd_bus_process(bus_, nullptr);
    if (r < 0)
      return;
    // Nothing was left to process, so it waits for at most 20,000 microseconds; stopping_ is thus
    // noticed within about 20 ms even on a quiet bus.
    if (r == 0)
      sd_bus_wait(bus_, 20 * 1000);
  }
}

int FakePolkit::checkAuthorization(sd_bus_message* call, void* data, sd_bus_error* error) {
  (void)error;
  auto* self = static_cast<FakePolkit*>(data);
  Check check;
  const char* action = nullptr;
  const char* cancellation = nullptr;
  int r = readSubject(call, &check);
  if (r >= 0)
    r = sd_bus_message_read(call, "s", &action);
  if (r >= 0)
    r = sd_bus_message_skip(call, "a{ss}");
  if (r >= 0)
    r = sd_bus_message_read(call, "us", &check.flags, &cancellation);
  // sd-bus answers the caller with an error for a negative result; a call that could not be read
  // is not recorded.
  if (r < 0)
    return r;
  check.actionId = action;

  bool authorized, dismissed;
  {
    // Recording the check and reading both halves of the answer under one lock keeps answer() from
    // changing them in between. The check is stored before the reply goes out, so a caller that
    // has its reply finds it in checks().
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->checks_.push_back(check);
    authorized = self->authorized_;
    dismissed = self->dismissed_;
  }
  // Dismissal wins over authorized_: answer(true, true) still sends 0 for authorized. The 1 is the
  // number of detail pairs that follow; the reply below has 0 and so an empty dictionary.
  if (dismissed)
    return sd_bus_reply_method_return(call, "(bba{ss})", 0, 0, 1, "polkit.dismissed", "true");
  return sd_bus_reply_method_return(call, "(bba{ss})", authorized ? 1 : 0, 0, 0);
}

}  // namespace tollan
