/*
 * Starts an agent process with pipes on its standard input and output, and turns what it prints
 * into lines a test can wait for. The constructor spawns the process, watches the output pipe on
 * the run loop and returns once the ready line has come or a step has failed. From then on _read()
 * adds complete lines to lines_ whenever the loop runs, and waitFor() runs that loop while it
 * searches them. Failures are left in error_ instead of being thrown.
 */
#include "testing/agent/TestAgent.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tollan {

TestAgent::TestAgent(RunLoop& loop) : TestAgent(loop, Options()) {}

TestAgent::TestAgent(RunLoop& loop, const Options& options) : loop_(loop) {
  // This holds for the whole process: writing to a dead agent then fails with EPIPE, which send()
  // records, instead of ending the test.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + strerror(errno);
    return;
  }
  std::vector<std::string> args = {TOLLAN_USER_AGENT_PATH, "--username", options.username};
  if (options.recordScripts)
    args.push_back("--record-scripts");
  if (!options.reportsItself)
    args.push_back("--manual-reports");
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e)
    if (options.home.empty() || strncmp(*e, "HOME=", 5) != 0)
      environment.push_back(*e);
  if (!options.home.empty())
    environment.push_back("HOME=" + options.home);
  // The pointers are taken only once environment is complete: growing that vector moves its
  // strings, and pointers into short ones would dangle.
  std::vector<char*> envp;
  for (auto& e : environment)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  int r = 0;
  if (!options.uid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    r = posix_spawn(&pid_, TOLLAN_USER_AGENT_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
  } else {
    uid_t uid = *options.uid;
    gid_t gid = options.gid;
    pid_ = fork();
    // Groups go first and the user last, since giving up root takes away the right to change the
    // others. A failure here or in execve is exit code 127, which the parent notices only as a
    // missing ready line.
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (dup2(in[0], STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
          setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
          setresuid(uid, uid, uid) != 0)
        _exit(127);
      execve(TOLLAN_USER_AGENT_PATH, argv.data(), envp.data());
      _exit(127);
    }
    r = pid_ < 0 ? errno : 0;
  }
  close(in[0]);
  close(out[1]);
  input_ = in[1];
  output_ = out[0];
  if (r != 0) {
    pid_ = -1;
    error_ = std::string("spawn " TOLLAN_USER_AGENT_PATH ": ") + strerror(r);
    return;
  }
  // _read() reads until the pipe is empty; on a blocking descriptor its last read would hang the
  // loop.
  fcntl(output_, F_SETFL, fcntl(output_, F_GETFL) | O_NONBLOCK);
  watch_ = std::make_unique<FdWatch>(loop_, output_, FdWatch::kRead, [this](unsigned) { _read(); });
  if (auto ready = waitFor("ready ")) {
    uniqueName_ = ready->substr(6);
  } else {
    auto l = waitFor("error", seconds(0.1));
    error_ = l ? *l : "the agent did not report ready";
  }
}

TestAgent::~TestAgent() {
  watch_.reset();
  if (input_ >= 0)
    close(input_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    _reap();
  }
  if (output_ >= 0)
    close(output_);
}

void TestAgent::send(const std::string& command) {
  std::string line = command + "\n";
  if (input_ >= 0 && write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    error_ = "could not send " + command;
}

void TestAgent::_read() {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(output_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (n == 0)
        watch_.reset();  // the agent has ended
      return;
    }
    // Reads can split a line: after "rea" and then "dy :1.5\nby", the line "ready :1.5" is stored
    // and "by" waits here for its rest.
    partial_.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = partial_.find('\n')) != std::string::npos) {
      lines_.push_back({partial_.substr(0, end)});
      partial_.erase(0, end + 1);
    }
  }
}

std::optional<std::string> TestAgent::waitFor(const std::string& prefix, Clock::Duration timeout) {
  std::optional<std::string> found;
  loop_.runUntil(
      [&] {
        for (auto& line : lines_) {
          if (!line.taken && line.text.compare(0, prefix.size(), prefix) == 0) {
            // Taken lines stay in lines_ for count(), and a second wait for the same prefix moves
            // on to the next match.
            line.taken = true;
            found = line.text;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

size_t TestAgent::count(const std::string& prefix) const {
  size_t n = 0;
  for (const auto& line : lines_)
    n += line.text.compare(0, prefix.size(), prefix) == 0;
  return n;
}

std::vector<std::string> TestAgent::lines() const {
  std::vector<std::string> out;
  for (const auto& line : lines_)
    out.push_back(line.text);
  return out;
}

void TestAgent::kill(int signal) {
  // After _reap() pid_ is -1, and kill(-1) would signal every process the test is allowed to
  // signal.
  if (pid_ <= 0)
    return;
  ::kill(pid_, signal);
  if (signal == SIGKILL)
    _reap();
}

void TestAgent::_reap() {
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace tollan
