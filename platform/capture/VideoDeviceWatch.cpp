#include "platform/capture/VideoDeviceWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tollan {

namespace {

// The device folders count names only: a node appearing, going or being moved. Opening and closing
// a node (the enumeration does, and so does every program that captures) must not count, or each
// rebuild of the list would cause the next. udev's work on a new node (its permissions) is done
// when its stable name appears under v4l/by-id, which is watched.
constexpr uint32_t kDeviceMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A clip is written into the clip folder: a file finished or changed there counts too.
constexpr uint32_t kClipMask = kDeviceMask | IN_CLOSE_WRITE | IN_ATTRIB;

bool startsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

}  // namespace

VideoDeviceWatch::VideoDeviceWatch(RunLoop& loop,
                                   std::string deviceFolder,
                                   std::string clipFolder,
                                   std::function<void()> changed)
    : deviceFolder_(std::move(deviceFolder)),
      clipFolder_(std::move(clipFolder)),
      changed_(std::move(changed)) {
  if (!deviceFolder_.empty()) {
    wanted_.push_back(deviceFolder_);
    wanted_.push_back(deviceFolder_ + "/v4l");
    wanted_.push_back(deviceFolder_ + "/v4l/by-id");
  }
  if (!clipFolder_.empty())
    wanted_.push_back(clipFolder_);
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0)
    return;
  _armMissing();
  fdWatch_ =
      std::make_unique<FdWatch>(loop, fd_, FdWatch::kRead, [this](unsigned) { _readEvents(); });
}

VideoDeviceWatch::~VideoDeviceWatch() {
  fdWatch_.reset();
  if (fd_ >= 0)
    ::close(fd_);
}

void VideoDeviceWatch::_armMissing() {
  for (const std::string& folder : wanted_) {
    bool known = false;
    for (const auto& [wd, path] : watched_)
      known = known || path == folder;
    if (known)
      continue;
    const int wd =
        inotify_add_watch(fd_, folder.c_str(), folder == clipFolder_ ? kClipMask : kDeviceMask);
    if (wd >= 0)
      watched_[wd] = folder;
  }
}

bool VideoDeviceWatch::_counts(int wd, const std::string& name) const {
  auto it = watched_.find(wd);
  if (it == watched_.end())
    return false;
  // The device folder itself sees every node of the machine; only the cameras' names count.
  if (it->second == deviceFolder_)
    return name.empty() || startsWith(name, "video") || name == "v4l";
  return true;
}

void VideoDeviceWatch::_readEvents() {
  alignas(inotify_event) char buffer[8192];
  bool relevant = false;
  bool foldersChanged = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0)
      break;
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      const std::string name = event->len ? std::string(event->name) : std::string();
      if (event->mask & IN_Q_OVERFLOW) {
        // Events were lost: one rebuild catches up with whatever they were, and a folder that
        // went away unseen is watched again if it is back.
        relevant = true;
        foldersChanged = true;
      } else if (_counts(event->wd, name)) {
        relevant = true;
      }
      if (event->mask & IN_IGNORED) {
        // The folder went away: watch it again if it comes back.
        watched_.erase(event->wd);
        foldersChanged = true;
      }
      if ((event->mask & (IN_CREATE | IN_MOVED_TO)) && (event->mask & IN_ISDIR))
        foldersChanged = true;
      p += sizeof(inotify_event) + event->len;
    }
  }
  if (foldersChanged)
    _armMissing();
  if (relevant && changed_)
    changed_();
}

}  // namespace tollan
