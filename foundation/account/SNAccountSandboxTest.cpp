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
#include "testing/sandbox/SandboxSupport.h"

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
  if (!sandbox::isInside())
    GTEST_SKIP() << sandbox::kSkipReason;
  ASSERT_NE(realPerform(), nullptr);
  active_ = true;
  logPath_ = "/var/tmp/account_test_" + std::to_string(getpid()) + ".log";
  std::filesystem::remove(logPath_);
  KVLogSelectDeliverable(KVLogPaneDeliverable());
  KVLogWriter::setBufferFilePath(logPath_);
  requests_.emplace(loop, pause_);

  service = std::make_unique<fake::FakeService>(sandbox::serviceOptions());
  std::string error;
  ASSERT_TRUE(service->start(&error)) << error;
}

void SNAccountSandboxTest::TearDown() {
  if (!active_)
    return;
  // The secrets, as sent and as a URL carries them, whole or in part.
  std::vector<std::string> texts = loggedTexts();
  EXPECT_FALSE(texts.empty());
  EXPECT_EQ(sandbox::textsHolding(texts, sandbox::secretParts(kToken, kPassword)),
            std::vector<std::string>());

  service.reset();
  setRequestTimeOut(std::chrono::milliseconds(0));
  requests_.reset();
  KVLogWriter::setBufferFilePath("");
  KVLogWriter::flush();
  std::filesystem::remove(logPath_);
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
