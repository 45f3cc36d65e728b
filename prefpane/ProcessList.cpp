#include "prefpane/ProcessList.h"

#include "platform/host/Processes.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace tollan {
namespace {

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::vector<ProcessCommand> processes() {
  std::vector<ProcessCommand> commands;
  tollan::host::forEachProcess([&](const tollan::host::ProcessEntry& process) {
    // A process that has ended but is not reaped yet has quit all the same.
    if (process.hasEnded())
      return;
    // A process that has ended meanwhile reads as empty and is left out.
    std::string name = process.name();
    std::string first = process.firstArgument();
    first = first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1);
    if (!name.empty())
      commands.push_back({process.pid(), name});
    if (!first.empty() && first != name)
      commands.push_back({process.pid(), first});
  });
  return commands;
}

std::vector<std::string> processCommands() {
  std::vector<std::string> commands;
  for (ProcessCommand& process : processes())
    commands.push_back(std::move(process.command));
  return commands;
}

bool commandsContain(const std::vector<std::string>& commands, const std::string& name) {
  const std::string wanted = lowered(name);
  return std::any_of(commands.begin(), commands.end(), [&](const std::string& command) {
    return lowered(command).find(wanted) != std::string::npos;
  });
}

}  // namespace tollan
