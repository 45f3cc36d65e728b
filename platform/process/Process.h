// Starting other programs: always by absolute path with an argument vector, never through a
// shell, with an environment of the caller's choosing (a minimal one by default) and no open
// descriptors of ours beyond the three standard ones. The uninstaller runs systemctl with it, the
// privileged start of the root tools (platform/authorization) runs pkexec with it, and the
// per-user agent starts the user's scripts and the settings program with it.
//
//   std::string output;
//   int status = process::run({"/usr/bin/systemctl", "daemon-reload"}, {.output = &output});
//   if (status != 0) ...   // the exit status, 128 + signal, or kStartFailed
#pragma once

#include <string>
#include <vector>

namespace tollan::process {

// The answer of run() when the program could not be started at all.
inline constexpr int kStartFailed = -1;

// PATH of the standard system folders, the whole environment a child gets unless told otherwise.
std::vector<std::string> minimalEnvironment();
// The caller's own environment, for a program that runs in the caller's session.
std::vector<std::string> callerEnvironment();

struct RunOptions {
  // The child's whole environment, "NAME=value" each.
  std::vector<std::string> environment = minimalEnvironment();
  // Receives everything the child writes to its standard output, which otherwise goes to
  // /dev/null. Reading it to the end is also how the caller learns that the child has let go of
  // it, which a tool that writes nothing uses as its "I am done" signal.
  std::string* output = nullptr;
  // The standard error stream is the caller's unless one of these is set.
  bool discardErrors = false;
  bool errorsToOutput = false;  // into `output`, interleaved with the standard output
};

// Runs argv[0], which must be an absolute path, with argv, waits until it ends, and answers its
// exit status (0-255), 128 + the signal's number when a signal ended it, or kStartFailed (with
// errno set) when it could not be started. The standard input is /dev/null. Blocks the caller.
int run(const std::vector<std::string>& argv, const RunOptions& options = {});

struct StartOptions {
  // The child's whole environment, "NAME=value" each.
  std::vector<std::string> environment = minimalEnvironment();
  // In a session of its own, so that it outlives the starter's session and terminal.
  bool newSession = false;
};

// Starts argv[0] (an absolute path) with argv and does not wait for it: 0, or the errno value
// that kept it from starting. The standard input is /dev/null, the standard output and error are
// the caller's. The caller reaps the child, or ignores SIGCHLD so that the kernel does.
int start(const std::vector<std::string>& argv, const StartOptions& options = {});

}  // namespace tollan::process
