// polkit and pkexec as the administrator lock, the pane and their authorizations reach them
// (AuthorizationAuthority), answered as a test says: `answer` for every action, unless answerFor()
// gave one action its own. Each check is recorded with its thread. With `hold` set, checks wait
// until let(), as while the agent's dialog is up. Tools start through `pkexec` (set it before the
// first use, e.g. to fakePkexecPath()).
//
//   auto authority = std::make_shared<tollan::FakeAuthority>();
//   authority->answerFor("com.example.uninstall", tollan::AuthorizationStatusDenied);
//   services.authority = authority;
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/authorization/Authorization.h"

namespace tollan {

class FakeAuthority : public AuthorizationAuthority {
 public:
  struct Check {
    std::string actionId;
    bool allowInteraction = false;
    std::thread::id thread;
  };

  AuthorizationStatus check(const std::string& actionId, bool allowInteraction) override {
    std::unique_lock<std::mutex> lock(mutex_);
    checks_.push_back({actionId, allowInteraction, std::this_thread::get_id()});
    released_.wait(lock, [&] { return !hold; });
    auto it = answers_.find(actionId);
    return it != answers_.end() ? it->second : answer.load();
  }
  void revokeKept() override { ++revocations; }
  std::string pkexecPath() const override { return pkexec; }

  void answerFor(const std::string& actionId, AuthorizationStatus status) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[actionId] = status;
  }
  // Lets the held checks answer.
  void let() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold = false;
    released_.notify_all();
  }
  std::vector<Check> checks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return checks_;
  }
  std::vector<Check> checksOf(const std::string& actionId) const {
    std::vector<Check> of;
    for (const Check& c : checks())
      if (c.actionId == actionId)
        of.push_back(c);
    return of;
  }

  std::atomic<AuthorizationStatus> answer{AuthorizationStatusAuthorized};
  std::atomic<bool> hold{false};
  std::atomic<int> revocations{0};
  std::string pkexec = "/usr/bin/pkexec";

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::vector<Check> checks_;
  std::map<std::string, AuthorizationStatus> answers_;
};

}  // namespace tollan
