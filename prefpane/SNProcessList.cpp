#include "prefpane/SNProcessList.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char chunk[4096];
  // Only the start matters: the name, or the first argument of a command line.
  in.read(chunk, sizeof chunk);
  text.assign(chunk, static_cast<size_t>(in.gcount()));
  return text;
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::vector<SNProcessCommand> SNProcesses() {
  std::vector<SNProcessCommand> commands;
  DIR* proc = ::opendir("/proc");
  if (!proc)
    return commands;
  while (struct dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0')
      continue;
    const std::string folder = std::string("/proc/") + entry->d_name;
    // A process that has ended but is not reaped yet has quit all the same.
    std::string stat = readSmallFile(folder + "/stat");
    size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= stat.size() || stat[nameEnd + 2] == 'Z')
      continue;
    // A process that has ended meanwhile reads as empty and is left out.
    std::string name = readSmallFile(folder + "/comm");
    if (!name.empty() && name.back() == '\n')
      name.pop_back();
    std::string first = readSmallFile(folder + "/cmdline");
    first = first.substr(0, first.find('\0'));
    first = first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1);
    if (!name.empty())
      commands.push_back({static_cast<int>(pid), name});
    if (!first.empty() && first != name)
      commands.push_back({static_cast<int>(pid), first});
  }
  ::closedir(proc);
  return commands;
}

std::vector<std::string> SNProcessCommands() {
  std::vector<std::string> commands;
  for (SNProcessCommand& process : SNProcesses())
    commands.push_back(std::move(process.command));
  return commands;
}

bool SNCommandsContain(const std::vector<std::string>& commands, const std::string& name) {
  const std::string wanted = lowered(name);
  return std::any_of(commands.begin(), commands.end(), [&](const std::string& command) {
    return lowered(command).find(wanted) != std::string::npos;
  });
}
