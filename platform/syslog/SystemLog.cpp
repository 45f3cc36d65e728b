/*
 * Turns each message into one escaped line and hands it to the innermost live capture or, without
 * one, to a process-wide sink. systemLogf() formats and passes on to systemLog(), which escapes
 * before choosing, so captures hold the text the sink would write. The sink queues lines under its
 * mutex, and one detached thread takes them in batches and writes them to syslog and standard
 * error. gCaptureMutex guards the chain of captures, while each capture's own mutex guards its
 * lines.
 */
#include "platform/syslog/SystemLog.h"

#include <errno.h>
#include <syslog.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

namespace tollan {

namespace {

std::mutex gCaptureMutex;
SystemLogCapture* gCapture = nullptr;

// Lines are handed to a thread of their own, so that a statement never waits for syslog's socket
// or a slow terminal. A burst past the bound drops lines rather than growing without limit.
class Sink {
 public:
  Sink() {
    openlog(program_invocation_short_name, LOG_PID, LOG_DAEMON);
    thread_ = std::thread([this] { run(); });
    thread_.detach();
    std::atexit([] { instance().drain(); });
  }
  static Sink& instance() {
    // Never deleted, because the detached thread goes on using its members while the process
    // exits.
    static Sink* sink = new Sink;  // lives as long as the process
    return *sink;
  }
  void add(std::string_view line) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // With 10000 lines waiting, the next is only counted; run() reports the count after the
      // batch.
      if (lines_.size() >= kLimit) {
        ++dropped_;
        return;
      }
      lines_.emplace_back(line);
      // An awake thread tests lines_ again before it next waits, so it needs no signal. Clearing
      // the flag below lets the first line of a burst notify and the rest skip it.
      if (!sleeping_)
        return;
      sleeping_ = false;
    }
    wake_.notify_one();
  }
  // Waits a little for queued lines to go out, so a process that ends right after a message
  // still shows it.
  void drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    // An empty queue is not enough, since run() takes lines out before writing them; busy_ covers
    // that batch. After 500 ms the wait gives up, written or not.
    idle_.wait_for(lock, std::chrono::milliseconds(500), [&] { return lines_.empty() && !busy_; });
  }

 private:
  static constexpr size_t kLimit = 10000;
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      sleeping_ = true;
      wake_.wait(lock, [&] { return !lines_.empty() || dropped_ > 0; });
      sleeping_ = false;
      // Let a burst gather before writing it.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.lock();
      std::deque<std::string> batch;
      // Taking the whole queue at once lets the slow writing happen unlocked, so add() is not held
      // up by it.
      batch.swap(lines_);
      size_t dropped = dropped_;
      dropped_ = 0;
      busy_ = true;
      lock.unlock();
      if (dropped > 0)
        batch.push_back(std::to_string(dropped) + " system log lines dropped");
      for (const auto& line : batch)
        write(line);
      lock.lock();
      busy_ = false;
      if (lines_.empty())
        idle_.notify_all();
    }
  }
  void write(const std::string& line) {
    // The line is passed as an argument so that a percent sign in it is not read as a format.
    syslog(LOG_NOTICE, "%s", line.c_str());
    std::string out;
    out.reserve(line.size() + 32);
    out.append(program_invocation_short_name).append("[").append(std::to_string(getpid()));
    out.append("]: ").append(line).append("\n");
    // The prefix, text and newline go out in one call, so that other writers are less likely to
    // split the line.
    ssize_t ignored = ::write(STDERR_FILENO, out.data(), out.size());
    (void)ignored;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> lines_;
  size_t dropped_ = 0;
  bool busy_ = false;
  bool sleeping_ = false;
  std::thread thread_;
};

void appendHexEscape(std::string* out, unsigned char byte) {
  static const char kDigits[] = "0123456789abcdef";
  out->append("\\x");
  out->push_back(kDigits[byte >> 4]);
  out->push_back(kDigits[byte & 0xf]);
}

// The length of the well-formed UTF-8 sequence at the start of `text` (1 to 4), or 0.
size_t utf8Length(std::string_view text, uint32_t* codePoint) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  size_t length;
  uint32_t cp;
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    cp = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    cp = lead & 0x07;
  } else {
    // Continuation bytes land here, as do c0 and c1, which could only begin overlong forms, and f5
    // upwards, which would pass U+10FFFF.
    return 0;
  }
  if (text.size() < length)
    return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80)
      return 0;
    cp = (cp << 6) | (byte(i) & 0x3f);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
  if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  *codePoint = cp;
  return length;
}

}  // namespace

std::string systemLogEscaped(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  while (!line.empty()) {
    uint32_t cp = 0;
    size_t n = utf8Length(line, &cp);
    if (n == 0) {
      appendHexEscape(&out, static_cast<unsigned char>(line[0]));
      // Only one byte is skipped, so decoding resumes at the very next one: a truncated e2 80
      // becomes two escapes.
      line.remove_prefix(1);
      continue;
    }
    // The tab stays: the system log's own prefix uses it, and it ends no line.
    if ((cp < 0x20 && cp != '\t') || cp == 0x7f) {
      appendHexEscape(&out, static_cast<unsigned char>(cp));
    } else if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
      char escape[8];
      // The values here have at most four hex digits, so six characters and the terminator fit.
      snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
      out.append(escape);
    } else {
      out.append(line.substr(0, n));
    }
    line.remove_prefix(n);
  }
  return out;
}

void systemLog(std::string_view given) {
  const std::string line = systemLogEscaped(given);
  {
    // Held through add(), so a capture's destructor cannot finish while a line is being stored in
    // it.
    std::lock_guard<std::mutex> lock(gCaptureMutex);
    if (gCapture) {
      gCapture->add(line);
      return;
    }
  }
  Sink::instance().add(line);
}

void systemLogFlush() {
  Sink::instance().drain();
}

void systemLogf(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0)
    return;
  // n leaves out the terminator: 1023 characters fit the buffer, while 1024 take the second pass.
  if (static_cast<size_t>(n) < sizeof buffer) {
    systemLog(std::string_view(buffer, n));
    return;
  }
  std::string big(n + 1, '\0');
  // The first vsnprintf used up the arguments, so they are started again.
  va_start(args, format);
  vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  // Drops the extra place that held the terminator.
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
  // Restores the capture that was current at construction, so nested captures must end in reverse
  // order.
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

// Counts matching lines, not occurrences: "a a" adds one for "a". An empty text matches every
// line.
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
