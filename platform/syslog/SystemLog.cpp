#include "platform/syslog/SystemLog.h"

#include <errno.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace tollan {

namespace {
std::mutex gCaptureMutex;
SystemLogCapture* gCapture = nullptr;

void openOnce() {
  static bool opened = [] {
    openlog(program_invocation_short_name, LOG_PID, LOG_DAEMON);
    return true;
  }();
  (void)opened;
}
}  // namespace

void systemLog(std::string_view line) {
  {
    std::lock_guard<std::mutex> lock(gCaptureMutex);
    if (gCapture) {
      gCapture->add(line);
      return;
    }
  }
  openOnce();
  syslog(LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data());
  std::string out;
  out.reserve(line.size() + 32);
  out.append(program_invocation_short_name).append("[").append(std::to_string(getpid()));
  out.append("]: ").append(line).append("\n");
  ssize_t ignored = write(STDERR_FILENO, out.data(), out.size());
  (void)ignored;
}

void systemLogf(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0)
    return;
  if (static_cast<size_t>(n) < sizeof buffer) {
    systemLog(std::string_view(buffer, n));
    return;
  }
  std::string big(n + 1, '\0');
  va_start(args, format);
  vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  big.resize(n);
  systemLog(big);
}

SystemLogCapture::SystemLogCapture() {
  std::lock_guard<std::mutex> lock(gCaptureMutex);
  previous_ = gCapture;
  gCapture = this;
}

SystemLogCapture::~SystemLogCapture() {
  std::lock_guard<std::mutex> lock(gCaptureMutex);
  gCapture = previous_;
}

void SystemLogCapture::add(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> SystemLogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool SystemLogCapture::contains(std::string_view text) const {
  return count(text) > 0;
}

size_t SystemLogCapture::count(std::string_view text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& l : lines_)
    if (l.find(text) != std::string::npos)
      ++n;
  return n;
}

void SystemLogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

}  // namespace tollan
