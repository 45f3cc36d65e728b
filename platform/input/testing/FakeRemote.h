// A remote control for tests: what a test presses comes out of the device as input_event
// records, through a pipe, and the fake remembers whether the device is open and grabbed.
//
//   FakeRemote remote;
//   RemoteEventSource source(receiver, loop, remote.finder());
//   source.startListening();
//   remote.press(KEY_MENU);
//   loop.runPending();
#pragma once

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <memory>

#include "platform/input/RemoteControl.h"

namespace tollan {

class FakeRemote {
 public:
  struct State {
    bool present = true;
    bool open = false;
    bool grabbed = false;
    int opens = 0;
    int writeEnd = -1;
  };

  std::unique_ptr<RemoteDeviceFinder> finder() { return std::make_unique<Finder>(state_); }

  void setPresent(bool present) { state_->present = present; }
  bool isOpen() const { return state_->open; }
  bool isGrabbed() const { return state_->grabbed; }
  int opens() const { return state_->opens; }

  // Writes one record; nothing when the device is closed.
  void send(unsigned short type, unsigned short code, int value) {
    input_event e{};
    e.type = type;
    e.code = code;
    e.value = value;
    sendBytes(&e, sizeof e);
  }
  // Any bytes, e.g. part of a record.
  void sendBytes(const void* bytes, size_t size) {
    if (state_->writeEnd < 0)
      return;
    ssize_t n = write(state_->writeEnd, bytes, size);
    (void)n;
  }
  // A key going down or up, or repeating, each closed by a report boundary as the kernel does.
  void press(unsigned short code) { key(code, 1); }
  void release(unsigned short code) { key(code, 0); }
  void repeat(unsigned short code) { key(code, 2); }
  // Down and up.
  void click(unsigned short code) {
    press(code);
    release(code);
  }

 private:
  void key(unsigned short code, int value) {
    send(EV_KEY, code, value);
    send(EV_SYN, SYN_REPORT, 0);
  }

  class Device : public RemoteDevice {
   public:
    Device(std::shared_ptr<State> state, int readEnd) : state_(std::move(state)), fd_(readEnd) {}
    ~Device() override {
      close(fd_);
      close(state_->writeEnd);
      state_->writeEnd = -1;
      state_->open = false;
      state_->grabbed = false;
    }
    int fd() const override { return fd_; }
    int grab(bool exclusive) override {
      state_->grabbed = exclusive;
      return 0;
    }

   private:
    std::shared_ptr<State> state_;
    int fd_;
  };

  class Finder : public RemoteDeviceFinder {
   public:
    explicit Finder(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::unique_ptr<RemoteDevice> openRemote() override {
      int fds[2];
      if (!state_->present || pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return nullptr;
      state_->writeEnd = fds[1];
      state_->open = true;
      ++state_->opens;
      return std::make_unique<Device>(state_, fds[0]);
    }

   private:
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tollan
