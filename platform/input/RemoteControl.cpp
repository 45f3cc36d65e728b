#include "platform/input/RemoteControl.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <sstream>
#include <vector>

#include "platform/host/Host.h"
#include "platform/syslog/SystemLog.h"

namespace tollan {
namespace {

// The bit of `code` in a sysfs capability bitmap.
bool hasKey(const std::vector<unsigned long>& words, unsigned code) {
  constexpr unsigned kBits = sizeof(unsigned long) * CHAR_BIT;
  size_t word = code / kBits;
  // Words are printed most significant first.
  if (word >= words.size())
    return false;
  return (words[words.size() - 1 - word] >> (code % kBits)) & 1u;
}

class EvdevDevice : public RemoteDevice {
 public:
  explicit EvdevDevice(int fd) : fd_(fd) {}
  ~EvdevDevice() override { close(fd_); }
  int fd() const override { return fd_; }
  int grab(bool exclusive) override {
    return ioctl(fd_, EVIOCGRAB, exclusive ? 1 : 0) == 0 ? 0 : -errno;
  }

 private:
  int fd_;
};

class EvdevFinder : public RemoteDeviceFinder {
 public:
  std::unique_ptr<RemoteDevice> openRemote() override {
    std::optional<std::string> node = findRemoteEventNode();
    if (!node)
      return nullptr;
    int fd = open(node->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      systemLogf("Could not open the remote %s: %s", node->c_str(), strerror(errno));
      return nullptr;
    }
    return std::make_unique<EvdevDevice>(fd);
  }
};

}  // namespace

int remoteIdentifierForKeyCode(unsigned code) {
  switch (code) {
    case KEY_VOLUMEUP:
      return kRemoteButtonVolumeUp;
    case KEY_VOLUMEDOWN:
      return kRemoteButtonVolumeDown;
    case KEY_MENU:
      return kRemoteButtonMenu;
    case KEY_PLAYPAUSE:
      return kRemoteButtonPlayPause;
    case KEY_NEXTSONG:
    case KEY_FORWARD:
      return kRemoteButtonNext;
    case KEY_PREVIOUSSONG:
    case KEY_BACK:
      return kRemoteButtonPrevious;
    default:
      return kRemoteButtonOther;
  }
}

bool keyCapabilitiesLookLikeRemote(std::string_view bitmap) {
  std::vector<unsigned long> words;
  std::istringstream in{std::string(bitmap)};
  std::string word;
  while (in >> word) {
    errno = 0;
    char* end = nullptr;
    unsigned long value = strtoul(word.c_str(), &end, 16);
    if (errno != 0 || !end || *end != '\0')
      return false;
    words.push_back(value);
  }
  for (unsigned code : {KEY_VOLUMEUP, KEY_VOLUMEDOWN, KEY_MENU, KEY_PLAYPAUSE}) {
    if (!hasKey(words, code))
      return false;
  }
  // Grabbing a keyboard would take it away from its user.
  for (unsigned code : {KEY_A, KEY_Z, KEY_SPACE}) {
    if (hasKey(words, code))
      return false;
  }
  return true;
}

std::optional<std::string> findRemoteEventNode() {
  std::string folder = host::path("/sys/class/input");
  DIR* dir = opendir(folder.c_str());
  if (!dir)
    return std::nullopt;
  std::vector<int> numbers;
  while (dirent* entry = readdir(dir)) {
    int n = -1;
    char extra = 0;
    if (sscanf(entry->d_name, "event%d%c", &n, &extra) == 1 && n >= 0)
      numbers.push_back(n);
  }
  closedir(dir);
  std::sort(numbers.begin(), numbers.end());
  for (int n : numbers) {
    std::string name = "event" + std::to_string(n);
    auto caps = host::readFile("/sys/class/input/" + name + "/device/capabilities/key");
    if (caps && keyCapabilitiesLookLikeRemote(*caps))
      return "/dev/input/" + name;
  }
  return std::nullopt;
}

std::unique_ptr<RemoteDeviceFinder> evdevRemoteFinder() {
  return std::make_unique<EvdevFinder>();
}

RemoteEventSource::RemoteEventSource(Receiver receiver,
                                     RunLoop& loop,
                                     std::unique_ptr<RemoteDeviceFinder> finder)
    : receiver_(std::move(receiver)), loop_(loop), finder_(std::move(finder)) {}

RemoteEventSource::~RemoteEventSource() {
  stopListening();
}

bool RemoteEventSource::startListening() {
  if (device_)
    return true;
  device_ = finder_ ? finder_->openRemote() : nullptr;
  if (!device_) {
    if (!reportedMissing_)
      systemLogf("No remote control found");
    reportedMissing_ = true;
    return false;
  }
  reportedMissing_ = false;
  if (exclusive_) {
    int r = device_->grab(true);
    grabbed_ = r == 0;
    if (r != 0)
      systemLogf("Could not take the remote for this process alone: %s", strerror(-r));
  }
  partial_.clear();
  ++generation_;
  watch_ = std::make_unique<FdWatch>(loop_, device_->fd(), FdWatch::kRead,
                                     [this](unsigned) { _read(); });
  return true;
}

void RemoteEventSource::stopListening() {
  ++generation_;
  watch_.reset();
  if (device_ && grabbed_)
    device_->grab(false);
  grabbed_ = false;
  device_.reset();
  partial_.clear();
}

void RemoteEventSource::_read() {
  uint64_t generation = generation_;
  char buffer[sizeof(input_event) * 32];
  for (;;) {
    ssize_t n = read(device_->fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == EAGAIN)
      return;
    if (n <= 0) {
      // ENODEV: the receiver was unplugged. Listening starts afresh at the next start.
      systemLogf("The remote went away: %s", n < 0 ? strerror(errno) : "end of input");
      stopListening();
      return;
    }
    partial_.append(buffer, static_cast<size_t>(n));
    size_t whole = partial_.size() / sizeof(input_event) * sizeof(input_event);
    std::string records = partial_.substr(0, whole);
    partial_.erase(0, whole);
    for (size_t at = 0; at < records.size(); at += sizeof(input_event)) {
      input_event event;
      memcpy(&event, records.data() + at, sizeof event);
      // Value 2 is the keyboard layer's autorepeat, not a press.
      if (event.type != EV_KEY || event.value > 1)
        continue;
      receiver_(remoteIdentifierForKeyCode(event.code), event.value == 1);
      if (generation != generation_)
        return;  // stopped by the receiver
    }
  }
}

}  // namespace tollan
