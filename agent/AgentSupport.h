// What every per-user agent of the system does alike, the installed one and the scripted one of
// tests: its log file, its user's name, and the rule for whose scripts it runs.
//
//   setUpAgentLog();                       // once, at the start of main
//   std::string why;
//   if (runUserScript("/home/ann/alarm", &why) != 0) KVLogError(TDCtl, "%s", why.c_str());
#pragma once

#include <sys/types.h>

#include <string>

namespace tollan::agent {

// Logs as the agent's own deliverable, "TollanUserAgent", into
// ~/.local/state/tollan/TollanUserAgent.log of HOME (else of the user database's home), making
// the folders (mode 0700) where they are missing. The log collection reads that file.
void setUpAgentLog();

// The login name of the real user, or the uid in digits when the user database has none.
std::string loginName();

// A script may run when its file is a regular file (not a link) owned by `uid` or root that no
// one else can write: someone else who can change it would run code in this user's session.
bool scriptMayRun(const std::string& path, uid_t uid, std::string* why = nullptr);

// Starts the script as this process's user, without a shell, with this process's environment,
// and does not wait for it (SIGCHLD is ignored, so it leaves no zombie). Answers 0, or an errno
// value (EACCES when the rule above refuses it) with the reason in `why`.
int runUserScript(const std::string& path, std::string* why = nullptr);

}  // namespace tollan::agent
