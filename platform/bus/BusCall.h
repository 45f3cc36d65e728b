// Method calls on the raw connection (BusNative.h) that never block the run loop: BusCall sends a
// call and hands its reply to a handler later, on the connection's loop; BusMessage keeps a
// message alive, e.g. an incoming call that is answered once some other work has finished.
//
//   BusCall call;
//   call.start(bus, ":1.42", "/com/kelvane/tollan/SNDaemonClient",
//              "com.kelvane.tollan.SNDaemonClient", "isAlive", seconds(5),
//              [this](BusMessage reply) { _didCheck(!reply.isError()); });
//
// The handler runs in a task of its own, outside the library's message processing, so it may do
// anything, including start further calls or destroy the BusCall. Destroying the BusCall, or
// cancel(), drops the call: its handler does not run, even when the reply is already queued.
// A call that gets no answer within its time limit gets the library's
// "org.freedesktop.DBus.Error.NoReply" error reply.
//
// Header only: it adds nothing to platform_bus but the sd-bus calls that callers make anyway.
// Threading: the connection's loop only.
#pragma once

#include <errno.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/bus/BusNative.h"
#include "platform/runloop/Clock.h"

namespace tollan {

// A counted reference to an sd-bus message.
class BusMessage {
 public:
  BusMessage() = default;
  // Takes a reference of its own; the caller keeps the one it had.
  explicit BusMessage(sd_bus_message* m) : m_(m ? sd_bus_message_ref(m) : nullptr) {}
  // Takes over the caller's reference.
  static BusMessage adopt(sd_bus_message* m) {
    BusMessage message;
    message.m_ = m;
    return message;
  }
  BusMessage(const BusMessage& other) : BusMessage(other.m_) {}
  BusMessage(BusMessage&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
  BusMessage& operator=(BusMessage other) noexcept {
    std::swap(m_, other.m_);
    return *this;
  }
  ~BusMessage() { sd_bus_message_unref(m_); }

  sd_bus_message* get() const { return m_; }
  explicit operator bool() const { return m_ != nullptr; }

  // For replies: an error reply (or no message at all) rather than a method return.
  bool isError() const { return !m_ || sd_bus_message_is_method_error(m_, nullptr) > 0; }
  std::string errorName() const {
    const sd_bus_error* e = m_ ? sd_bus_message_get_error(m_) : nullptr;
    return e && e->name ? e->name : "";
  }
  std::string errorText() const {
    const sd_bus_error* e = m_ ? sd_bus_message_get_error(m_) : nullptr;
    return e && e->message ? e->message : errorName();
  }
  // The sender's unique name, for incoming calls and replies.
  std::string sender() const {
    const char* s = m_ ? sd_bus_message_get_sender(m_) : nullptr;
    return s ? s : "";
  }

 private:
  sd_bus_message* m_ = nullptr;
};

class BusCall {
 public:
  using Handler = std::function<void(BusMessage reply)>;

  BusCall() = default;
  ~BusCall() { cancel(); }
  BusCall(const BusCall&) = delete;
  BusCall& operator=(const BusCall&) = delete;
  BusCall(BusCall&& other) noexcept : state_(std::move(other.state_)) {}
  BusCall& operator=(BusCall&& other) noexcept {
    if (this != &other) {
      cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }

  // Sends the call, with `types` and `args` as for sd_bus_message_append() (nullptr for none).
  // A previous call of this BusCall is dropped. Answers 0, or a negative errno value when the
  // call could not be sent (-ENOTCONN without a bus); the handler then never runs.
  template <class... Args>
  int start(BusConnection& bus,
            const char* destination,
            const char* path,
            const char* interface,
            const char* member,
            Clock::Duration timeout,
            Handler handler,
            const char* types = nullptr,
            Args... args) {
    cancel();
    sd_bus* raw = sdBus(bus);
    if (!raw)
      return -ENOTCONN;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(raw, &m, destination, path, interface, member);
    if (r >= 0 && types)
      r = sd_bus_message_append(m, types, args...);
    if (r >= 0)
      r = send(bus, m, timeout, std::move(handler));
    sd_bus_message_unref(m);
    return r;
  }

  // Sends a call message built by the caller.
  int send(BusConnection& bus, sd_bus_message* call, Clock::Duration timeout, Handler handler) {
    cancel();
    sd_bus* raw = sdBus(bus);
    if (!raw)
      return -ENOTCONN;
    auto state = std::make_shared<State>();
    state->loop = &bus.loop();
    state->handler = std::move(handler);
    auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    int r = sd_bus_call_async(raw, &state->slot, call, &State::onReply, state.get(),
                              static_cast<uint64_t>(usec > 0 ? usec : 1));
    if (r < 0)
      return r;
    state_ = std::move(state);
    // Lets the connection's timer learn the new deadline.
    bus.processSoon();
    return 0;
  }

  void cancel() {
    if (state_) {
      state_->slot = sd_bus_slot_unref(state_->slot);
      state_.reset();
    }
  }
  // Sent, and its handler has not run yet.
  bool isPending() const { return state_ && !state_->answered; }

 private:
  struct State : std::enable_shared_from_this<State> {
    ~State() { sd_bus_slot_unref(slot); }
    static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
      auto* self = static_cast<State*>(userdata);
      std::weak_ptr<State> weak = self->weak_from_this();
      BusMessage reply(m);
      self->loop->post([weak, reply] {
        auto state = weak.lock();
        if (!state || state->answered)
          return;
        state->answered = true;
        Handler handler = std::move(state->handler);
        handler(reply);
      });
      return 0;
    }

    RunLoop* loop = nullptr;
    sd_bus_slot* slot = nullptr;
    Handler handler;
    bool answered = false;
  };

  std::shared_ptr<State> state_;
};

// Sends a signal or one-way call without waiting for anything; answers 0 or a negative errno.
template <class... Args>
int busSendOneWay(BusConnection& bus,
                  const char* destination,
                  const char* path,
                  const char* interface,
                  const char* member,
                  const char* types = nullptr,
                  Args... args) {
  sd_bus* raw = sdBus(bus);
  if (!raw)
    return -ENOTCONN;
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(raw, &m, destination, path, interface, member);
  if (r >= 0)
    r = sd_bus_message_set_expect_reply(m, 0);
  if (r >= 0 && types)
    r = sd_bus_message_append(m, types, args...);
  if (r >= 0)
    r = sd_bus_send(raw, m, nullptr);
  sd_bus_message_unref(m);
  if (r >= 0)
    bus.processSoon();
  return r < 0 ? r : 0;
}

}  // namespace tollan
