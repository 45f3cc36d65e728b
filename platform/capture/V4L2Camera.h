// V4L2 cameras: every capture node under /dev that streams video, listed with a stable unique ID
// (its /dev/v4l/by-id name, else the bus information the driver reports), opened through raw
// ioctls with memory-mapped buffers, read by poll() on a capture thread.
//
// The kernel calls go through V4L2Ops so tests can put a fake driver underneath; the device
// folder is a parameter for the same reason.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture/CaptureDevice.h"

namespace tollan {

// The kernel interface the V4L2 back-end uses. The descriptors it answers must work with poll():
// a fake answers an eventfd that it signals when a buffer is ready.
class V4L2Ops {
 public:
  virtual ~V4L2Ops() = default;
  virtual int open(const std::string& path, int flags);
  virtual int close(int fd);
  // Answers -1 with errno set on failure, as ioctl(2) does.
  virtual int ioctl(int fd, unsigned long request, void* arg);
  virtual void* mmap(size_t length, int fd, off_t offset);
  virtual int munmap(void* address, size_t length);

  // The process's real kernel calls.
  static std::shared_ptr<V4L2Ops> kernel();
};

// One capture node found by the enumeration.
struct V4L2Node {
  std::string uniqueID;
  std::string displayName;
  std::string path;  // e.g. /dev/video0
};

class V4L2CameraSystem {
 public:
  explicit V4L2CameraSystem(std::string deviceFolder = "/dev",
                            std::shared_ptr<V4L2Ops> ops = V4L2Ops::kernel());

  std::vector<V4L2Node> nodes();
  // Null unless the ID is one of nodes().
  std::shared_ptr<VideoCaptureDevice> deviceWithUniqueID(const std::string& uid);

 private:
  friend class V4L2Camera;
  std::string folder_;
  std::shared_ptr<V4L2Ops> ops_;
};

}  // namespace tollan
