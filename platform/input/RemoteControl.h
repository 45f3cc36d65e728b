// The infrared remote's buttons, read from the Linux input device (evdev) that reports them. The
// remote event source opens the device when it starts listening, optionally grabs it for itself
// (EVIOCGRAB, so that no other program sees the buttons meanwhile), and tells its receiver of
// every press and release with the button's single-bit identifier; autorepeats are not passed on.
//
//   RemoteEventSource remote([](int identifier, bool pressedDown) { ... });
//   remote.setOpenInExclusiveMode(true);
//   remote.startListening();      // false when there is no remote
//   ...
//   remote.stopListening();       // releases and closes the device
//
// The device is the first input device whose keys are the remote's (volume up and down, menu,
// play/pause) and that is no keyboard (no letter keys), found through /sys/class/input below
// host::root(). Tests hand in a RemoteDeviceFinder of their own.
//
// Threading: the loop's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runloop/RunLoop.h"

namespace tollan {

// The identifiers the receiver gets. Any other key is kRemoteButtonOther.
enum RemoteButtonIdentifier : int {
  kRemoteButtonOther = 0,
  kRemoteButtonVolumeUp = 2,
  kRemoteButtonVolumeDown = 4,
  kRemoteButtonMenu = 8,
  kRemoteButtonPlayPause = 16,
  kRemoteButtonNext = 32,
  kRemoteButtonPrevious = 64,
};

// The identifier of a key code of linux/input-event-codes.h.
int remoteIdentifierForKeyCode(unsigned code);

// Whether a device with this key capability bitmap (the text of its sysfs "capabilities/key":
// hexadecimal words, most significant first) is a remote.
bool keyCapabilitiesLookLikeRemote(std::string_view bitmap);

// "/dev/input/eventN" of the first input device that looks like a remote, in the order of N.
std::optional<std::string> findRemoteEventNode();

// One opened input device.
class RemoteDevice {
 public:
  virtual ~RemoteDevice() = default;
  // A non-blocking descriptor that yields struct input_event records.
  virtual int fd() const = 0;
  // Takes (true) or gives back (false) the device for this process alone; 0 or -errno.
  virtual int grab(bool exclusive) = 0;
};

class RemoteDeviceFinder {
 public:
  virtual ~RemoteDeviceFinder() = default;
  // The remote, opened; nullptr when there is none.
  virtual std::unique_ptr<RemoteDevice> openRemote() = 0;
};

// Opens the device of findRemoteEventNode().
std::unique_ptr<RemoteDeviceFinder> evdevRemoteFinder();

class RemoteEventSource {
 public:
  using Receiver = std::function<void(int identifier, bool pressedDown)>;

  explicit RemoteEventSource(Receiver receiver,
                             RunLoop& loop = RunLoop::main(),
                             std::unique_ptr<RemoteDeviceFinder> finder = evdevRemoteFinder());
  ~RemoteEventSource();
  RemoteEventSource(const RemoteEventSource&) = delete;
  RemoteEventSource& operator=(const RemoteEventSource&) = delete;

  // Takes effect at the next startListening().
  void setOpenInExclusiveMode(bool exclusive) { exclusive_ = exclusive; }

  // Opens (and in exclusive mode grabs) the remote. Answers whether one is open now.
  bool startListening();
  // Gives the remote back and closes it. The receiver hears nothing more, even from a read
  // already under way.
  void stopListening();
  bool isListening() const { return device_ != nullptr; }

 private:
  void _read();

  Receiver receiver_;
  RunLoop& loop_;
  std::unique_ptr<RemoteDeviceFinder> finder_;
  bool exclusive_ = false;
  bool grabbed_ = false;
  bool reportedMissing_ = false;
  std::unique_ptr<RemoteDevice> device_;
  std::unique_ptr<FdWatch> watch_;
  std::string partial_;
  uint64_t generation_ = 0;
};

}  // namespace tollan
