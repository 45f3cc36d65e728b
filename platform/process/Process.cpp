#include "platform/process/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "platform/process/FileDescriptor.h"

extern char** environ;

namespace tollan::process {
namespace {

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (const std::string& s : strings)
    result.push_back(const_cast<char*>(s.c_str()));
  result.push_back(nullptr);
  return result;
}

// Spawns argv with the standard input from /dev/null, whatever `redirect` adds for the standard
// output and error, no other descriptor of ours, and the default signal handling and mask.
int spawn(const std::vector<std::string>& argv,
          const std::vector<std::string>& environment,
          const std::function<void(posix_spawn_file_actions_t*)>& redirect,
          bool newSession,
          pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);

  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  redirect(&actions);
  // Descriptors that some library of ours opened without close-on-exec must not reach a program
  // that may run as root.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The caller's threads may block or ignore signals; the child starts with the defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (newSession)
    flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<char*> args = pointers(argv);
  std::vector<char*> env = pointers(environment);
  int error = ::posix_spawn(pid, argv[0].c_str(), &actions, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return error;
}

}  // namespace

std::vector<std::string> minimalEnvironment() {
  return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
}

std::vector<std::string> callerEnvironment() {
  std::vector<std::string> result;
  for (char** entry = environ; entry && *entry; ++entry)
    result.emplace_back(*entry);
  return result;
}

int run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    errno = EINVAL;
    return kStartFailed;
  }

  FileDescriptor readEnd, writeEnd;
  if (options.output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      return kStartFailed;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
  }

  pid_t pid = -1;
  int error = spawn(
      argv, options.environment,
      [&](posix_spawn_file_actions_t* actions) {
        if (options.output)
          posix_spawn_file_actions_adddup2(actions, writeEnd.get(), 1);
        else
          posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
        if (options.output && options.errorsToOutput)
          posix_spawn_file_actions_adddup2(actions, writeEnd.get(), 2);
        else if (options.discardErrors)
          posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0);
      },
      false, &pid);
  if (error != 0) {
    errno = error;
    return kStartFailed;
  }

  if (options.output) {
    writeEnd.reset();
    options.output->clear();
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
      if (n > 0)
        options.output->append(buffer, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR)
        break;
    }
    readEnd.reset();
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return kStartFailed;
  }
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return kStartFailed;
}

int start(const std::vector<std::string>& argv, const StartOptions& options) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
    return EINVAL;
  pid_t pid = -1;
  return spawn(
      argv, options.environment, [](posix_spawn_file_actions_t*) {}, options.newSession, &pid);
}

}  // namespace tollan::process
