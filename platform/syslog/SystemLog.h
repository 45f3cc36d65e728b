// The system log: what the product writes for the administrator, one line at a time, to syslog(3)
// and to the standard error stream. Tests capture the lines instead with SystemLogCapture.
// Messages carry text from outside (file names, answers of the service), so on the way out every
// control character but the tab, every C1 control, U+2028, U+2029 and every byte that is not
// UTF-8 is written as an escape ("\x0a", "\u2028"): one message is always one line, and none
// can move a terminal's cursor or forge a line of its own.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tollan {

// Any thread; the line is written by a thread of the sink's own, so the caller never waits.
void systemLog(std::string_view line);
// Waits briefly until the lines given so far are out (the sink also does so at exit).
void systemLogFlush();
// printf-style convenience.
void systemLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// `line` as the sinks write it: the characters above escaped, everything else as given.
std::string systemLogEscaped(std::string_view line);

// While one is alive, system-log lines go to it (and no longer to syslog or stderr). Captures
// nest; the innermost one receives.
class SystemLogCapture {
 public:
  SystemLogCapture();
  ~SystemLogCapture();
  SystemLogCapture(const SystemLogCapture&) = delete;
  SystemLogCapture& operator=(const SystemLogCapture&) = delete;

  std::vector<std::string> lines() const;
  bool contains(std::string_view text) const;
  size_t count(std::string_view text) const;
  void clear();

 private:
  friend void systemLog(std::string_view line);
  void add(std::string_view line);

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  SystemLogCapture* previous_;
};

}  // namespace tollan
