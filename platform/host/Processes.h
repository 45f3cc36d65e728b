// The processes of all users as /proc shows them (below the host's root, Host.h). A walk visits
// each process once; what it asks of a process is read from that process's files when asked, and
// a process that ends meanwhile answers empty.
//
//   tollan::host::forEachProcess([&](const tollan::host::ProcessEntry& p) {
//     if (!p.hasEnded() && p.name() == "tolland") ...
//   });
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tollan::host {

class ProcessEntry {
 public:
  explicit ProcessEntry(int pid);

  int pid() const { return pid_; }
  // The kernel's name for it, which a process may set for itself (at most 15 bytes).
  std::string name() const;
  // The first argument of its command line, whole.
  std::string firstArgument() const;
  // Whether it has ended: gone, or not reaped yet.
  bool hasEnded() const;
  // The real user it runs for.
  std::optional<unsigned> realUid() const;
  // The program file it runs, as the kernel names it (" (deleted)" appended once the file has
  // gone); "" when it cannot be read.
  std::string executable() const;

 private:
  std::string file(const char* name) const;
  int pid_;
};

void forEachProcess(const std::function<void(const ProcessEntry&)>& visit);

}  // namespace tollan::host
