// Sound inputs on ALSA: every capture device of every sound card, listed with the unique ID
// "alsa:" + the card's ID + "," + the device number. A device is opened only through an entry of
// that enumeration, and its PCM name is made from the card and device numbers found there, never
// from text given by a caller: ALSA PCM names can name plug-ins that open files or run programs.
// Sound is delivered as 32-bit float planes on a capture thread, stamped on the clock of video.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/capture/CaptureDevice.h"

namespace tollan {

struct AlsaCaptureDevice {
  std::string uniqueID;
  std::string displayName;
  int card = -1;
  int device = -1;
};

class AlsaSoundSystem {
 public:
  std::vector<AlsaCaptureDevice> devices() const;
  // Null unless the ID is one of devices().
  std::shared_ptr<SoundCaptureDevice> deviceWithUniqueID(const std::string& uid) const;
  std::shared_ptr<SoundCaptureDevice> defaultDevice() const;

  // A sound input over ALSA's "null" PCM (silence), for tests of the capture thread on machines
  // without a sound card.
  static std::shared_ptr<SoundCaptureDevice> nullInputDevice();
};

}  // namespace tollan
