#include "platform/host/Processes.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "platform/host/Host.h"

namespace tollan::host {

ProcessEntry::ProcessEntry(int pid) : pid_(pid) {}

std::string ProcessEntry::file(const char* name) const {
  return "/proc/" + std::to_string(pid_) + "/" + name;
}

std::string ProcessEntry::name() const {
  std::string comm = readFile(file("comm")).value_or("");
  if (!comm.empty() && comm.back() == '\n')
    comm.pop_back();
  return comm;
}

std::string ProcessEntry::firstArgument() const {
  std::string line = readFile(file("cmdline")).value_or("");
  return line.substr(0, line.find('\0'));
}

bool ProcessEntry::hasEnded() const {
  // The state follows the name, which is in parentheses and may hold any character.
  std::string stat = readFile(file("stat")).value_or("");
  size_t nameEnd = stat.rfind(')');
  return nameEnd == std::string::npos || nameEnd + 2 >= stat.size() || stat[nameEnd + 2] == 'Z';
}

std::optional<unsigned> ProcessEntry::realUid() const {
  std::optional<std::string> status = readFile(file("status"));
  if (!status)
    return std::nullopt;
  std::istringstream in(*status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0)
      return static_cast<unsigned>(std::strtoul(line.c_str() + 4, nullptr, 10));
  }
  return std::nullopt;
}

std::string ProcessEntry::executable() const {
  char target[4096];
  ssize_t n = ::readlink(path(file("exe")).c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

void forEachProcess(const std::function<void(const ProcessEntry&)>& visit) {
  DIR* proc = ::opendir(path("/proc").c_str());
  if (!proc)
    return;
  while (struct dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0')
      continue;
    visit(ProcessEntry(static_cast<int>(pid)));
  }
  ::closedir(proc);
}

}  // namespace tollan::host
