#include "foundation/account/SNTokenRequest.h"

#include "foundation/account/SNAccountAnswers.h"
#include "foundation/logging/KVLog.h"

std::shared_ptr<SNTokenRequest> SNTokenRequest::create() {
  return std::make_shared<SNTokenRequest>(Private{});
}

void SNTokenRequest::requestTokenWithUsername(const std::string& username,
                                              const std::string& password) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    username_ = username;
    password_ = password;
  }
  KVLogDebug(SHTokenRequest, "Logging out...");
  // A web session left from an earlier sign-in would answer for its own account.
  auto logout = KVHTTPRequest::GETRequestWithPath("logout", shared_from_this());
  logout->startWithCompletionHandler([self = shared_from_this()](int result) {
    if (result != KVHTTPRequestErrorNone)
      KVLogError(SHTokenRequest, "Logging out failed (%i)", result);
    self->_requestToken();
  });
}

void SNTokenRequest::_requestToken() {
  KVLogDebug(SHTokenRequest, "Requesting token...");
  auto request = KVHTTPRequest::GETRequestWithPath("users.json", shared_from_this());
  KVHTTPRequest* raw = request.get();
  request->startWithCompletionHandler(
      [self = shared_from_this(), raw](int result) { self->_tokenRequestDidFinish(*raw, result); });
}

void SNTokenRequest::_tokenRequestDidFinish(KVHTTPRequest& request, int result) {
  std::string username;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    username = username_;
  }
  if (result == KVHTTPRequestErrorNone) {
    // Only text is a token; an empty one would authenticate nothing.
    std::optional<std::string> token =
        tollan::account::textMember(request.responseDictionary(), "token");
    if (token && !token->empty()) {
      if (delegate_)
        delegate_->tokenRequestDidReceiveToken(*this, *token, username);
      return;
    }
    // The answer may hold the token under another form, so only its shape is logged.
    KVLogError(SHTokenRequest, "Token request finished, but no token in response: %s",
               tollan::account::answerShape(request.responseData()).c_str());
    if (delegate_)
      delegate_->tokenRequestCouldNotReceiveTokenForUser(username,
                                                         SNTokenRequestErrorUnknownAccount);
    return;
  }
  KVLogError(SHTokenRequest, "Token request failed (%i)", result);
  if (delegate_)
    delegate_->tokenRequestCouldNotReceiveTokenForUser(
        username, result == KVHTTPRequestErrorAuthentication ? SNTokenRequestErrorUnknownAccount
                                                             : SNTokenRequestErrorCommunication);
}

void SNTokenRequest::authenticateRequest(KVHTTPRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  request.setUsername(username_, password_);
}
