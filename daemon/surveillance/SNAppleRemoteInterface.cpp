#include "daemon/surveillance/SNAppleRemoteInterface.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/logging/KVLog.h"
#include "platform/plist/Plist.h"

namespace {

// A pause longer than this starts the matching again.
constexpr tollan::Clock::Duration kMaxPause = tollan::seconds(2.0);
constexpr size_t kSequenceLength = 4;
constexpr off_t kMaxUnlockFileSize = 64 * 1024;

bool isButtonName(const std::string& name) {
  for (const char* known :
       {SNAppleRemoteButtonPlus, SNAppleRemoteButtonMinus, SNAppleRemoteButtonMenu,
        SNAppleRemoteButtonPlay, SNAppleRemoteButtonRight, SNAppleRemoteButtonLeft}) {
    if (name == known)
      return true;
  }
  return false;
}

std::vector<std::string> defaultUnlockSequence() {
  return {SNAppleRemoteButtonMenu, SNAppleRemoteButtonPlay, SNAppleRemoteButtonPlus,
          SNAppleRemoteButtonMinus};
}

}  // namespace

SNAppleRemoteInterface& SNAppleRemoteInterface::sharedInterface() {
  static SNAppleRemoteInterface* shared = new SNAppleRemoteInterface(tollan::RunLoop::main(), {});
  return *shared;
}

SNAppleRemoteInterface::SNAppleRemoteInterface(tollan::RunLoop& loop, Options options)
    : loop_(loop) {
  auto finder = options.finder ? std::move(options.finder) : tollan::evdevRemoteFinder();
  remote_ = std::make_unique<tollan::RemoteEventSource>(
      [this](int identifier, bool pressedDown) { _remoteButton(identifier, pressedDown); }, loop,
      std::move(finder));
  remote_->setOpenInExclusiveMode(true);
  setUnlockSequence(_readUnlockSequence(options.unlockSequencePath, options.unlockSequenceOwner));
}

SNAppleRemoteInterface::~SNAppleRemoteInterface() = default;

void SNAppleRemoteInterface::setUnlockSequence(std::vector<std::string> sequence) {
  unlockSequence_ = std::move(sequence);
}

void SNAppleRemoteInterface::startListening() {
  receivedSequence_.clear();
  remote_->startListening();
}

void SNAppleRemoteInterface::stopListening() {
  receivedSequence_.clear();
  remote_->stopListening();
}

std::string SNAppleRemoteInterface::_stringRepresentationOfIdentifier(int identifier) {
  switch (identifier) {
    case 2:
    case 128:
      return SNAppleRemoteButtonPlus;
    case 4:
    case 256:
      return SNAppleRemoteButtonMinus;
    case 8:
    case 512:
      return SNAppleRemoteButtonMenu;
    case 16:
    case 1024:
      return SNAppleRemoteButtonPlay;
    case 32:
    case 2048:
      return SNAppleRemoteButtonRight;
    case 64:
    case 4096:
      return SNAppleRemoteButtonLeft;
    default:
      return SNAppleRemoteButtonUnknown;
  }
}

void SNAppleRemoteInterface::_refreshLastEventDate() {
  lastEventDate_ = loop_.now();
}

void SNAppleRemoteInterface::_remoteButton(int identifier, bool pressedDown) {
  if (!pressedDown)
    return;
  if (!lastEventDate_ || loop_.now() - *lastEventDate_ > kMaxPause)
    receivedSequence_.clear();
  _refreshLastEventDate();
  receivedSequence_.push_back(_stringRepresentationOfIdentifier(identifier));
  while (receivedSequence_.size() > unlockSequence_.size())
    receivedSequence_.erase(receivedSequence_.begin());
  // Without a sequence nothing unlocks (an empty list would match an empty sequence).
  if (unlockSequence_.empty() || receivedSequence_ != unlockSequence_)
    return;
  if (delegate_)
    delegate_->remoteInterfaceDidReceiveUnlockSignal(this);
  receivedSequence_.clear();
}

std::vector<std::string> SNAppleRemoteInterface::_readUnlockSequence(const std::string& path,
                                                                     uid_t owner) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT)
    return defaultUnlockSequence();
  const char* problem = nullptr;
  struct stat st;
  if (fd < 0)
    problem = strerror(errno);
  else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    problem = "not a regular file";
  else if (st.st_uid != owner || (st.st_mode & (S_IRWXG | S_IRWXO)))
    problem = "not owned by root, or open to others";
  else if (st.st_size > kMaxUnlockFileSize)
    problem = "too large";
  std::string text;
  if (!problem) {
    text.resize(static_cast<size_t>(st.st_size));
    ssize_t n = read(fd, text.data(), text.size());
    if (n != static_cast<ssize_t>(text.size()))
      problem = "unreadable";
  }
  if (fd >= 0)
    close(fd);
  std::vector<std::string> sequence;
  if (!problem) {
    std::optional<nlohmann::json> plist = tollan::plist::fromText(text);
    const nlohmann::json* list = nullptr;
    if (plist && plist->is_object() && plist->contains(SNAppleRemoteUnlockSequenceKey))
      list = &(*plist)[SNAppleRemoteUnlockSequenceKey];
    if (list && list->is_array() && list->size() == kSequenceLength) {
      for (const auto& name : *list) {
        if (name.is_string() && isButtonName(name.get<std::string>()))
          sequence.push_back(name.get<std::string>());
      }
    }
    if (sequence.size() != kSequenceLength) {
      sequence.clear();
      problem = "no sequence of four button names under \"unlockSequence\"";
    }
  }
  if (problem) {
    KVLogWarning(TDSurveillanceCtl, "Ignoring %s (%s): the remote unlocks nothing", path.c_str(),
                 problem);
  }
  return sequence;
}
