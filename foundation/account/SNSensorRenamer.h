// Changes the name ("location") of this computer's sensor record on the service. The pane makes
// one per rename and may let go of it in either delegate call; it hears back once, on the main
// thread.
//
//   SNSensorRenamer::create()->renameSensor(sensorID, "Hall", token, this);
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "foundation/http/KVHTTPRequest.h"

// Why a rename failed.
enum : int {
  SNSensorRenamerErrorRequestFailed = 0,
  // The sensor ID given was -1: this computer has no record yet.
  SNSensorRenamerErrorInvalidSensorID = 1,
  // The service's answer was not a JSON object.
  SNSensorRenamerErrorInvalidResponse = 2,
};

class SNSensorRenamer;

class SNSensorRenameDelegate {
 public:
  virtual ~SNSensorRenameDelegate() = default;
  virtual void sensorRenamerDidRenameSensor(SNSensorRenamer& renamer, const std::string& name) {
    (void)renamer, (void)name;
  }
  virtual void sensorRenamerDidFailToRenameSensorWithError(SNSensorRenamer& renamer, int error) {
    (void)renamer, (void)error;
  }
};

class SNSensorRenamer : public KVHTTPCredentialHolder,
                        public std::enable_shared_from_this<SNSensorRenamer> {
  struct Private {};

 public:
  static std::shared_ptr<SNSensorRenamer> create();
  explicit SNSensorRenamer(Private) {}

  // Main thread. Starts the rename and returns at once; with the sensor ID -1 the delegate hears
  // of the failure before this returns, and nothing is sent.
  void renameSensor(int sensorID,
                    const std::string& name,
                    const std::string& token,
                    SNSensorRenameDelegate* delegate);

  // An owner that goes away before the answer clears its delegate here.
  void setDelegate(SNSensorRenameDelegate* delegate) { delegate_ = delegate; }
  SNSensorRenameDelegate* delegate() const { return delegate_; }

  // Adds the "token" query parameter. Any thread.
  void authenticateRequest(KVHTTPRequest& request) override;

 private:
  void _renameDidFinish(int result);

  SNSensorRenameDelegate* delegate_ = nullptr;
  std::string newName_;
  int sensorID_ = -1;
  // Read by the request workers through authenticateRequest().
  mutable std::mutex mutex_;
  std::string token_;
};
