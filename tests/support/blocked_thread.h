// Test support: seeing that a thread is really asleep in a lock, not merely
// late. The locks that have no waiter stack to watch (the recursive lock under
// the Forbid/Permit family) put a contended thread to sleep in the kernel.
// Linux shows the system call a thread is blocked in through
// /proc/self/task/<tid>/syscall, and that is what this reads there. Windows
// has no such simple view of one thread, so there AsleepInKernel answers true
// and the callers rely on their own flags (the thread has arrived in the
// lock's entry and has not come out of it).
#pragma once

#include "support/kernel_thread_id.h"

#if !defined(_WIN32)
#include <sys/syscall.h>

#include <fstream>
#include <sstream>
#include <string>
#endif

namespace qz_test {

// Whether the thread `tid` of this process is blocked in the kernel's wait
// (the futex system call on Linux) right now. Where the system does not show
// it (Windows; a Linux without the file or unable to read it) it answers true
// for a known thread, so callers fall back to what their own flags show.
inline bool AsleepInKernel(KernelTid tid) {
  if (tid == 0) return false;  // not known yet
#if defined(_WIN32)
  return true;
#else
  if (tid < 0) return false;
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
#endif
}

}  // namespace qz_test
