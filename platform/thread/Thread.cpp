/*
 * Keeps a name, a small number and a cached system id for each thread, and wraps std::thread so
 * that destroying or reassigning a running one waits for it.
 */
#include "platform/thread/Thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace tollan {

namespace {
thread_local std::string tName;
thread_local int tNumber = 0;
// Number 1 is kept for the main thread; others draw from 2 in the order they first ask.
std::atomic<int> gNextNumber{2};
std::atomic<bool> gStartedSecondary{false};
}  // namespace

void setCurrentThreadName(const std::string& name) {
  tName = name;
  // Linux allows 15 bytes and a terminator and refuses longer names; tName keeps the full one.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string currentThreadName() {
  return tName;
}

// Both are system calls; they are asked on every log statement, so each thread keeps its own
// answers. A forked child asks again.
thread_local long tTid = 0;
std::atomic<long> gPid{0};

void forgetAfterFork() {
  tTid = 0;
  gPid.store(0);
}

long currentSystemThreadId() {
  if (tTid == 0) {
    static bool registered = [] { return pthread_atfork(nullptr, nullptr, forgetAfterFork) == 0; }();
    (void)registered;
    tTid = static_cast<long>(syscall(SYS_gettid));
  }
  return tTid;
}

bool isMainThread() {
  long pid = gPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<long>(getpid());
    gPid.store(pid, std::memory_order_relaxed);
  }
  // On Linux the main thread's id equals the process id.
  return currentSystemThreadId() == pid;
}

int currentThreadNumber() {
  if (tNumber == 0)
    tNumber = isMainThread() ? 1 : gNextNumber.fetch_add(1);
  return tNumber;
}

bool hasStartedSecondaryThread() {
  return gStartedSecondary.load(std::memory_order_acquire);
}

Thread::Thread(std::string name, std::function<void()> body) {
  // Set before the thread starts, so its body already sees true; nothing resets it.
  gStartedSecondary.store(true, std::memory_order_release);
  thread_ = std::thread([name = std::move(name), body = std::move(body)] {
    if (!name.empty())
      setCurrentThreadName(name);
    body();
  });
}

Thread::~Thread() {
  if (thread_.joinable())
    thread_.join();
}

Thread& Thread::operator=(Thread&& other) {
  // Assigning over a joinable std::thread would terminate the process, so this blocks until the
  // old body returns.
  if (thread_.joinable())
    thread_.join();
  thread_ = std::move(other.thread_);
  return *this;
}

void Thread::join() {
  if (thread_.joinable())
    thread_.join();
}

void Thread::detach() {
  if (thread_.joinable())
    thread_.detach();
}

}  // namespace tollan
