/*
 * Reads facts about the machine. File lookups go through a shared root prefix, so setRoot must run
 * before the reads it should redirect; the kernel and processor queries ask the running system and
 * ignore that prefix.
 */
#include "platform/host/Host.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

namespace tollan::host {

namespace {
std::string& rootRef() {
  static std::string r;
  return r;
}
}  // namespace

void setRoot(std::string r) {
  // Paths are joined by plain concatenation, so "/tmp/r/" is cut to "/tmp/r" before "/sys"
  // follows, and "/" becomes the empty prefix.
  while (!r.empty() && r.back() == '/')
    r.pop_back();
  rootRef() = std::move(r);
}

const std::string& root() {
  return rootRef();
}

std::string path(std::string_view absolutePath) {
  return rootRef() + std::string(absolutePath);
}

std::optional<std::string> readFile(std::string_view absolutePath) {
  std::ifstream in(path(absolutePath), std::ios::binary);
  if (!in)
    return std::nullopt;
  // An empty file yields an empty string, not nullopt, because inserting no characters sets the
  // fail bit on ss, while only in is checked.
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad())
    return std::nullopt;
  return ss.str();
}

Uname uname() {
  struct utsname u {};
  if (::uname(&u) != 0)
    return {"Linux", "0.0.0", "unknown"};
  return {u.sysname, u.release, u.machine};
}

std::string releaseVersion() {
  std::string release = uname().release;
  // Parts that are not reached stay zero: "6.8-rc1" stops at the dash and gives "6.8.0".
  int parts[3] = {0, 0, 0};
  size_t i = 0;
  for (int p = 0; p < 3; ++p) {
    if (i >= release.size() || !isdigit(static_cast<unsigned char>(release[i])))
      break;
    int v = 0;
    while (i < release.size() && isdigit(static_cast<unsigned char>(release[i])))
      v = v * 10 + (release[i++] - '0');
    parts[p] = v;
    if (i < release.size() && release[i] == '.')
      ++i;
    else
      break;
  }
  char buf[48];
  snprintf(buf, sizeof buf, "%d.%d.%d", parts[0], parts[1], parts[2]);
  return buf;
}

int processorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

std::optional<std::string> dmiProductName() {
  auto content = readFile("/sys/class/dmi/id/product_name");
  if (!content)
    return std::nullopt;
  std::string s = *content;
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  // A name of blanks alone counts as absent, so a returned name is never empty.
  if (b == std::string::npos)
    return std::nullopt;
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

}  // namespace tollan::host
