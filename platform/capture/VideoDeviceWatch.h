// Connect and disconnect reports for cameras: an inotify watch on the device folder (V4L2 nodes
// appear and vanish as /dev/videoN, and udev adds their stable names under /dev/v4l/by-id once it
// has set a new node up) and on the clip-camera folder (a clip file added, written, replaced or
// removed). In the device folders only names coming, going or moving count, never a node being
// opened or closed, so the enumeration that a report starts cannot report again. Each batch of
// relevant changes calls the handler once, on the run loop that the watch was made on; a batch
// that the kernel had to cut short (its queue overflowed) counts as one change.
//
//   VideoDeviceWatch watch(RunLoop::main(), {"/dev", clipCameraFolder()}, [this] { rebuild(); });
//
// A folder that does not exist yet is watched once it appears in a watched folder (/dev/v4l
// and /dev/v4l/by-id with the first camera); a missing clip folder whose parent is not watched
// stays unwatched.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/runloop/RunLoop.h"

namespace tollan {

class VideoDeviceWatch {
 public:
  // `deviceFolder` holds the V4L2 nodes (only their names count there); every change in
  // `clipFolder` counts. Either may be empty for none.
  VideoDeviceWatch(RunLoop& loop,
                   std::string deviceFolder,
                   std::string clipFolder,
                   std::function<void()> changed);
  ~VideoDeviceWatch();
  VideoDeviceWatch(const VideoDeviceWatch&) = delete;
  VideoDeviceWatch& operator=(const VideoDeviceWatch&) = delete;

  // Whether the watch could be set up at all (inotify available).
  bool isWatching() const { return fd_ >= 0; }

 private:
  void _armMissing();
  void _readEvents();
  bool _counts(int wd, const std::string& name) const;

  std::string deviceFolder_;
  std::string clipFolder_;
  std::vector<std::string> wanted_;
  std::map<int, std::string> watched_;  // watch descriptor -> folder
  std::function<void()> changed_;
  int fd_ = -1;
  std::unique_ptr<FdWatch> fdWatch_;
};

}  // namespace tollan
