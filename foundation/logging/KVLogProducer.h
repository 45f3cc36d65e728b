// One source of log records for a support bundle: a process whose log buffer file the collector
// reads. The pane names three (the daemon, the user's agent and itself) and hands them to
// KVLogFetcher; a producer only says which file, the fetcher decides where that file lies.
#pragma once

#include <string>

class KVLogProducer {
 public:
  // `appIdentifier` is the base name of the buffer file ("tolland" for tolland.log);
  // `userDomain` is true for a file in the user's log folder (~/.local/state/tollan), false for
  // one in the machine-wide folder (/var/log/tollan).
  KVLogProducer(std::string appIdentifier, bool userDomain);

  const std::string& appIdentifier() const { return appIdentifier_; }
  bool userDomain() const { return userDomain_; }

 private:
  std::string appIdentifier_;
  bool userDomain_;
};
