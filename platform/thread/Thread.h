// Threads as the product sees them: our own record of thread names (the kernel keeps only 15
// bytes, and "com.kelvane.http" has 16), the main-thread test, and a thread class whose threads
// count as the process's secondary threads, as the log writer needs to know.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace tollan {

// Names the calling thread in our record and, cut to 15 bytes, in the kernel.
void setCurrentThreadName(const std::string& name);
// The calling thread's name in our record; empty when it has none.
std::string currentThreadName();
// True on the process's initial thread.
bool isMainThread();
// The calling thread's number: 1 for the main thread, then 2, 3, ... in the order threads first
// ask for one.
int currentThreadNumber();
// The kernel's identifier of the calling thread.
long currentSystemThreadId();
// True once a Thread has been started in this process.
bool hasStartedSecondaryThread();

// A named thread. The destructor joins a thread that is still joinable.
class Thread {
 public:
  Thread() = default;
  Thread(std::string name, std::function<void()> body);
  ~Thread();
  Thread(Thread&&) = default;
  Thread& operator=(Thread&& other);

  bool joinable() const { return thread_.joinable(); }
  void join();
  void detach();
  std::thread::id id() const { return thread_.get_id(); }

 private:
  std::thread thread_;
};

}  // namespace tollan
