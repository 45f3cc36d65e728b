#include "agent/AgentSupport.h"

#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/logging/KVLog.h"
#include "foundation/logging/KVLogWriter.h"

extern char** environ;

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
  signal(SIGCHLD, SIG_IGN);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  // The script gets the default handling back, so that it can wait for children of its own.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int r = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (r != 0 && why)
    *why = strerror(r);
  return r;
}

}  // namespace tollan::agent
