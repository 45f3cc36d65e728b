#include "foundation/account/SNAccountSandboxTest.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "foundation/http/KVHTTPRequest.h"
#include "foundation/logging/KVLog.h"
#include "foundation/logging/KVLogTestReader.h"
#include "foundation/logging/KVLogWriter.h"
#include "testing/loop/ScopedMainLoop.h"

namespace {

std::atomic<long> gTimeOutMs{0};
std::mutex gPausesMutex;

// The request layer waits 80 s for a stalled answer and offers no way to change that, so these
// tests shorten libcurl's time-out on the way into every transfer of this test program.
using Perform = CURLcode (*)(CURL*);
Perform realPerform() {
  static Perform real = reinterpret_cast<Perform>(dlsym(RTLD_NEXT, "curl_easy_perform"));
  return real;
}

}  // namespace

extern "C" CURLcode curl_easy_perform(CURL* curl) {
  if (long ms = gTimeOutMs.load())
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms);
  return realPerform()(curl);
}

namespace tollan::account::test {

void SNAccountSandboxTest::recordPause(Clock::Duration d) {
  std::lock_guard<std::mutex> lock(gPausesMutex);
  pauses.push_back(toSeconds(d));
}

void SNAccountSandboxTest::SetUp() {
  if (!std::getenv("TOLLAN_SANDBOX"))
    GTEST_SKIP() << "needs the sandbox (testing/sandbox/run-in-sandbox)";
  ASSERT_NE(realPerform(), nullptr);
  active_ = true;
  mainLoop_.emplace(loop);
  logPath_ = "/var/tmp/account_test_" + std::to_string(getpid()) + ".log";
  std::filesystem::remove(logPath_);
  KVLogSelectDeliverable(KVLogPaneDeliverable());
  KVLogWriter::setBufferFilePath(logPath_);
  KVLogSetLevel("*", KVLogLevelTrace);
  KVHTTPRequest::setBaseURL(KVServiceAPIHost());
  usePause_.emplace(KVHTTPRetryPause::processDefault(), pause_);

  std::string certs = std::getenv("TOLLAN_TEST_CERTS") ? std::getenv("TOLLAN_TEST_CERTS") : "";
  fake::FakeService::Options options;
  options.port = 443;
  options.certificateFile = certs + "/service.crt";
  options.keyFile = certs + "/service.key";
  service = std::make_unique<fake::FakeService>(options);
  std::string error;
  ASSERT_TRUE(service->start(&error)) << error;
}

void SNAccountSandboxTest::TearDown() {
  if (!active_)
    return;
  // The secrets, as sent and as a URL carries them, whole or in part.
  const std::string token = kToken, password = kPassword;
  const std::vector<std::string> secrets = {
      token,    token.substr(0, 8),    token.substr(8),    "T0k3n%2BZq9",
      password, password.substr(0, 6), password.substr(5), "pa55%3AW0rd"};
  std::vector<std::string> texts = loggedTexts();
  EXPECT_FALSE(texts.empty());
  for (const std::string& text : texts)
    for (const std::string& secret : secrets)
      EXPECT_EQ(text.find(secret), std::string::npos) << "\"" << secret << "\" in: " << text;

  service.reset();
  setRequestTimeOut(std::chrono::milliseconds(0));
  usePause_.reset();
  KVLogSetLevel("*", KVLogLevelOff);
  KVLogWriter::setBufferFilePath("");
  KVLogWriter::flush();
  std::filesystem::remove(logPath_);
  mainLoop_.reset();
}

void SNAccountSandboxTest::setRequestTimeOut(std::chrono::milliseconds timeout) {
  gTimeOutMs.store(static_cast<long>(timeout.count()));
}

std::vector<std::string> SNAccountSandboxTest::loggedTexts() {
  std::vector<std::string> texts;
  EXPECT_TRUE(KVLogWriter::flush());
  bool ok = false;
  for (const kvlogtest::Record& record : kvlogtest::decodeFile(logPath_, &ok))
    for (const kvlogtest::Part& part : record.parts)
      if (part.type == 0)
        texts.push_back(part.text());
  EXPECT_TRUE(ok) << "log buffer file unreadable";
  systemLogFlush();
  for (const std::string& line : systemLog.lines())
    texts.push_back(line);
  return texts;
}

bool SNAccountSandboxTest::logged(const std::string& text) {
  for (const std::string& line : loggedTexts())
    if (line.find(text) != std::string::npos)
      return true;
  return false;
}

}  // namespace tollan::account::test
