// The processes of all users, by command, for the uninstall flow's wait for the per-user agents
// to quit. A process's command is its kernel name (what a process may set for itself, at most 15
// bytes) and, as that name is cut short, the file name of its first argument.
//
//   bool agents = tollan::commandsContain(tollan::processCommands(), "TollanUserAgent");
#pragma once

#include <string>
#include <vector>

namespace tollan {

struct ProcessCommand {
  int pid;
  std::string command;
};

// Every process that can be seen in /proc and has not ended with its commands, two for a process
// (its name and its first argument's file name) when they differ.
std::vector<ProcessCommand> processes();
// The same commands alone.
std::vector<std::string> processCommands();

// Whether any of `commands` contains `name`, letters compared without regard to case.
bool commandsContain(const std::vector<std::string>& commands, const std::string& name);

}  // namespace tollan
