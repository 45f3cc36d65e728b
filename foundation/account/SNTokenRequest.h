// Signs in to the online service with an account's e-mail address and password and obtains the
// account token. The pane and the set-up start one per sign-in and hear back once, on the main
// thread, through SNTokenRequestDelegate.
//
//   auto request = SNTokenRequest::create();
//   request->setDelegate(this);
//   request->requestTokenWithUsername(email, password);
//
// The sign-in first ends any web session ("logout"), then asks "users.json"; both use basic
// authentication, and the password goes nowhere but into that header. Neither the password nor
// the token ever stands in a log line.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "foundation/http/KVHTTPRequest.h"

// Why a sign-in failed.
enum : int {
  // "users.json" ended with any result other than success and refused credentials.
  SNTokenRequestErrorCommunication = 0,
  // The service refused the credentials, or answered without a token.
  SNTokenRequestErrorUnknownAccount = 1,
};

class SNTokenRequest;

class SNTokenRequestDelegate {
 public:
  virtual ~SNTokenRequestDelegate() = default;
  virtual void tokenRequestDidReceiveToken(SNTokenRequest& request,
                                           const std::string& token,
                                           const std::string& username) {
    (void)request, (void)token, (void)username;
  }
  virtual void tokenRequestCouldNotReceiveTokenForUser(const std::string& username, int error) {
    (void)username, (void)error;
  }
};

class SNTokenRequest : public KVHTTPCredentialHolder,
                       public std::enable_shared_from_this<SNTokenRequest> {
  struct Private {};

 public:
  // A running sign-in holds its request object, so the owner may let go of it at any time; the
  // delegate, which is not owned, must then be cleared first.
  static std::shared_ptr<SNTokenRequest> create();
  explicit SNTokenRequest(Private) {}

  // Main thread. Keeps both and starts the sign-in; returns at once.
  void requestTokenWithUsername(const std::string& username, const std::string& password);

  void setDelegate(SNTokenRequestDelegate* delegate) { delegate_ = delegate; }
  SNTokenRequestDelegate* delegate() const { return delegate_; }

  // Sets basic authentication with the stored address and password. Any thread.
  void authenticateRequest(KVHTTPRequest& request) override;

 private:
  void _requestToken();
  void _tokenRequestDidFinish(KVHTTPRequest& request, int result);

  SNTokenRequestDelegate* delegate_ = nullptr;
  // Read by the request workers through authenticateRequest().
  mutable std::mutex mutex_;
  std::string username_;
  std::string password_;
};
