#include "agent/AgentSupport.h"

#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/logging/KVLog.h"
#include "foundation/logging/KVLogWriter.h"
#include "platform/process/Process.h"

namespace tollan::agent {
namespace {

// The agent logs as its own deliverable: one component, its own buffer file.
const KVLogDeliverable& agentDeliverable() {
  static const KVLogDeliverable d{
      {{TDCtl, "ua.agent", "UA"}}, "TollanUserAgent", 1048577, "TollanUserAgent", "1"};
  return d;
}

}  // namespace

void setUpAgentLog() {
  KVLogSelectDeliverable(agentDeliverable());
  KVLogSetLevel("*", KVLogLevelDebug);
  std::string home;
  if (const char* h = getenv("HOME"); h && *h)
    home = h;
  else if (const passwd* pw = getpwuid(getuid()))
    home = pw->pw_dir;
  if (home.empty())
    return;
  std::string folder = home + "/.local";
  for (const char* part : {"/state", "/tollan"}) {
    mkdir(folder.c_str(), 0700);
    folder += part;
  }
  mkdir(folder.c_str(), 0700);
  KVLogWriter::setBufferFilePath(folder + "/TollanUserAgent.log");
}

std::string loginName() {
  if (const passwd* pw = getpwuid(getuid()))
    return pw->pw_name;
  return std::to_string(getuid());
}

bool scriptMayRun(const std::string& path, uid_t uid, std::string* why) {
  struct stat st;
  const char* reason = nullptr;
  if (path.empty() || path[0] != '/')
    reason = "not an absolute path";
  else if (lstat(path.c_str(), &st) != 0)
    reason = strerror(errno);
  else if (!S_ISREG(st.st_mode))
    reason = "not a regular file";
  else if (st.st_uid != uid && st.st_uid != 0)
    reason = "owned by another user";
  else if (st.st_mode & (S_IWGRP | S_IWOTH))
    reason = "writable by others";
  if (reason && why)
    *why = reason;
  return reason == nullptr;
}

int runUserScript(const std::string& path, std::string* why) {
  if (!scriptMayRun(path, getuid(), why))
    return EACCES;
  // The kernel reaps the scripts; each starts with the default handling, so that it can wait for
  // children of its own, and with none of our descriptors.
  signal(SIGCHLD, SIG_IGN);
  int r = process::start({path}, {.environment = process::callerEnvironment()});
  if (r != 0 && why)
    *why = strerror(r);
  return r;
}

}  // namespace tollan::agent
