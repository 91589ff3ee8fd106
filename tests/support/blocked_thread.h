// Test support: seeing that a thread is really asleep in a lock, not merely
// late. The locks that have no waiter stack to watch (the recursive lock under
// the Forbid/Permit family) put a contended thread to sleep in the futex
// system call; Linux shows the system call a thread is blocked in through
// /proc/self/task/<tid>/syscall, and that is what this reads.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace qz_test {

// The calling thread's kernel thread id, for AsleepInFutex.
inline pid_t KernelThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether the thread `tid` of this process is blocked in the futex system
// call right now. Where the kernel does not show blocked system calls (the
// file is missing or unreadable) it answers true, so callers fall back to
// what their own flags show.
inline bool AsleepInFutex(pid_t tid) {
  if (tid <= 0) return false;  // not known yet
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  if (!file) return true;
  std::string first;
  if (!(file >> first)) return true;
  // "running" while in user space; otherwise the number of the system call.
  if (first == "running") return false;
  std::istringstream number(first);
  long call = -1;
  number >> call;
  return call == SYS_futex;
}

}  // namespace qz_test
