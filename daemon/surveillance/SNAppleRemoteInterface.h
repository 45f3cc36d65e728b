// Listens to the infrared remote while surveillance runs and tells its delegate, the surveillance
// controller, when the last buttons pressed form the unlock sequence; the controller then stops
// surveillance. While it listens, the remote is held for the daemon alone.
//
//   SNAppleRemoteInterface& remote = SNAppleRemoteInterface::sharedInterface();
//   remote.setDelegate(controller);
//   remote.startListening();    // surveillance starts
//   remote.stopListening();     // and stops
//
// The unlock sequence is an unlock code, so none is built in for good: it is read at creation
// from "/usr/local/tollan/com.kelvane.tollan.unlock.plist", a property list with the key
// "unlockSequence" holding four button names ("plus", "minus", "menu", "play", "right",
// "left"). The file must belong to root and be readable by nobody else (mode 0600); a file that
// is not, or that holds no such sequence, is ignored with a Warning, and the remote then unlocks
// nothing. Only while there is no such file does the default sequence menu, play, plus, minus
// apply.
//
// Presses count only while they follow each other within 2 s; releases and autorepeats do not
// count, and any other button breaks a partial sequence.
//
// Threading: the main thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/input/RemoteControl.h"
#include "platform/runloop/RunLoop.h"

inline constexpr char SNAppleRemoteButtonPlus[] = "plus";
inline constexpr char SNAppleRemoteButtonMinus[] = "minus";
inline constexpr char SNAppleRemoteButtonMenu[] = "menu";
inline constexpr char SNAppleRemoteButtonPlay[] = "play";
inline constexpr char SNAppleRemoteButtonRight[] = "right";
inline constexpr char SNAppleRemoteButtonLeft[] = "left";
inline constexpr char SNAppleRemoteButtonUnknown[] = "unknown";

inline constexpr char SNAppleRemoteUnlockSequencePath[] =
    "/usr/local/tollan/com.kelvane.tollan.unlock.plist";
inline constexpr char SNAppleRemoteUnlockSequenceKey[] = "unlockSequence";

class SNAppleRemoteInterface;

class SNAppleRemoteInterfaceDelegate {
 public:
  virtual ~SNAppleRemoteInterfaceDelegate() = default;
  virtual void remoteInterfaceDidReceiveUnlockSignal(SNAppleRemoteInterface* /*remote*/) {}
};

class SNAppleRemoteInterface {
 public:
  // Where a test's interface finds its remote and its unlock file.
  struct Options {
    std::string unlockSequencePath = SNAppleRemoteUnlockSequencePath;
    // The owner the unlock file must have.
    uid_t unlockSequenceOwner = 0;
    // nullptr: the evdev remote.
    std::unique_ptr<tollan::RemoteDeviceFinder> finder;
  };

  // The process-wide instance on the main loop, created on first use and never freed.
  static SNAppleRemoteInterface& sharedInterface();

  SNAppleRemoteInterface(tollan::RunLoop& loop, Options options);
  ~SNAppleRemoteInterface();
  SNAppleRemoteInterface(const SNAppleRemoteInterface&) = delete;
  SNAppleRemoteInterface& operator=(const SNAppleRemoteInterface&) = delete;

  void setUnlockSequence(std::vector<std::string> sequence);
  const std::vector<std::string>& unlockSequence() const { return unlockSequence_; }

  // Both empty the received list. The remote is held exclusively between them.
  void startListening();
  void stopListening();
  bool isListening() const { return remote_->isListening(); }

  SNAppleRemoteInterfaceDelegate* delegate() const { return delegate_; }
  void setDelegate(SNAppleRemoteInterfaceDelegate* delegate) { delegate_ = delegate; }

  // The name of a remote identifier; "unknown" for any but the remote's.
  static std::string _stringRepresentationOfIdentifier(int identifier);
  // The sequence in the unlock file at `path`: the default when there is no file, nothing when
  // the file is unfit (with a Warning).
  static std::vector<std::string> _readUnlockSequence(const std::string& path, uid_t owner);

 private:
  // The remote event callback.
  void _remoteButton(int identifier, bool pressedDown);
  void _refreshLastEventDate();

  SNAppleRemoteInterfaceDelegate* delegate_ = nullptr;
  std::unique_ptr<tollan::RemoteEventSource> remote_;
  std::vector<std::string> receivedSequence_;
  std::vector<std::string> unlockSequence_;
  std::optional<tollan::Clock::TimePoint> lastEventDate_;
  tollan::RunLoop& loop_;
};
