// The module's life: a module that links the library may be unloaded as soon
// as the light threads it started are done. WaitDone returns once the work has
// returned and the light thread is marked done, while the operating-system
// thread behind it may still be on its way out of the library's code (out of
// the thread entry and the platform layer's start routine); the library must
// stay mapped until that thread has left it, or the unload pulls the code out
// from under the thread and the process dies (SIGSEGV, or an access violation
// on Windows).
//
// A lone host on a quiet machine seldom meets that window: the thread that is
// leaving has to lose its processor inside it, which a busy machine makes
// likely (the thread runs at a lowered priority). So this program runs
// several hosts at once. It starts copies of itself, each
// with QZ_UNLOAD_HOST in its environment; such a copy is a host and never
// reaches GoogleTest: before main it loads the probe (which links the
// library), runs a few light threads to done, unloads the probe, and repeats,
// for a bounded number of rounds and time, then exits with 0. The test holds
// that every host exited normally with status 0.
//
// This program does not link qzthread: the library enters each host only
// with the probe, and leaves with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/build_kind.h"
#include "support/emulator.h"
#include "support/module_loader.h"
#include "support/wait_until.h"

#if defined(_WIN32)
#include "support/windows_api.h"
#else
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;
#endif

namespace {

// The environment variable that makes a copy of this program a host; its
// value is the host's number, for its messages.
constexpr const char* kHostVariable = "QZ_UNLOAD_HOST";

// Light threads per round. Two that end together give the unload two chances;
// with many more, a busy machine is busier with starting threads than with
// unloading, and the hosts meet the window less often.
constexpr int kThreadsPerRound = 2;

// How much each host does: at most kRounds rounds and at most kSeconds. A
// round (load, two light threads, unload) takes about 0.3 ms natively, so a
// fast machine ends its run with the rounds and a slow or busy one with the
// time. A passing run takes at most about kSeconds.
constexpr double kSeconds = 4.0;
#if defined(QZ_TEST_SANITIZED)
// The sanitizers make every load, thread and unload several times dearer
// (their runtimes track each mapping and each thread): fewer rounds fit.
constexpr int kRounds = 3000;
#elif defined(_WIN32)
// The Windows build runs under Wine here, where a round takes some 25 ms
// (each load, thread and unload goes through the Wine server): the time
// bound ends the run.
constexpr int kRounds = 1000;
#else
constexpr int kRounds = 10000;
#endif

// The processors this program and its hosts may run on.
unsigned UsableProcessors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
#endif
  return std::max(1U, std::thread::hardware_concurrency());
}

// Hosts at once: half again as many as the processors, at least four and at
// most 32 (a Windows wait watches at most 64 processes). The window is met
// when a thread on its way out loses its processor while its host goes on to
// unload: on a small machine, to its own host woken on the same processor,
// which happens more often among few hosts than among many; on a large one,
// to any of the others that keep every processor busy.
int HostCount() {
  const unsigned cpus = UsableProcessors();
  return static_cast<int>(std::clamp(cpus + cpus / 2, 4U, 32U));
}

// Exit statuses of a host that did not get to run its rounds as it should.
enum HostStatus : int {
  kHostPassed = 0,
  kLibraryAlreadyLoaded = 10,  // the program links the library after all
  kProbeNotLoaded = 11,
  kProbeIncomplete = 12,
  kLightThreadNotDone = 13,
};

// --- The host -----------------------------------------------------------------------------

int RunHost(const char* host) {
  if (qz_test::IsModuleLoaded(QZ_LIBRARY_FILE_NAME)) {
    std::fprintf(stderr, "host %s: %s is in the process before the first load\n", host,
                 QZ_LIBRARY_FILE_NAME);
    return kLibraryAlreadyLoaded;
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(kSeconds));
  for (int round = 1; round <= kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
    qz_test::LoadedModule module(QZ_PROBE_PATH);
    if (!module.Loaded()) {
      std::fprintf(stderr, "host %s, round %d: %s could not be loaded\n", host, round,
                   QZ_PROBE_PATH);
      return kProbeNotLoaded;
    }
    const auto run = module.Find<bool (*)(int)>("qz_probe_run_light_threads");
    if (run == nullptr) {
      std::fprintf(stderr, "host %s: the probe has no qz_probe_run_light_threads\n", host);
      return kProbeIncomplete;
    }
    if (!run(kThreadsPerRound)) {
      std::fprintf(stderr, "host %s, round %d: a light thread did not start or is not done\n", host,
                   round);
      return kLightThreadNotDone;
    }
    // At once, with no pause after the light threads were seen done.
    module.Unload();
  }
  return kHostPassed;
}

// A copy started as a host runs its rounds here, before main, and exits with
// their result; the test runner never sees it.
const bool gHostRan = [] {
  const char* host = std::getenv(kHostVariable);
  if (host == nullptr || *host == '\0') return false;
  std::exit(RunHost(host));
}();

// --- The hosts, from the test -------------------------------------------------------------

// What a host's nonzero exit status means.
std::string ExitStatusText(unsigned long status) {
  std::string text = "exited with status " + std::to_string(status);
  switch (status) {
    case kLibraryAlreadyLoaded:
    case kProbeNotLoaded:
    case kProbeIncomplete:
    case kLightThreadNotDone:
      return text + " (its message is above)";
#if defined(_WIN32)
    case 0xC0000005UL:
      return text + " (0xC0000005, an access violation)";
#endif
    default:
      // A sanitizer that found a fault ends the process with an exit status
      // of its own (66 for ThreadSanitizer, 1 for AddressSanitizer).
      return text + " (a sanitizer's report, if any, is above)";
  }
}

// Sets the variable in this process's environment for the hosts it starts,
// and removes it again when the scope ends.
class HostVariable {
 public:
  explicit HostVariable(int host) {
    const std::string value = std::to_string(host);
#if defined(_WIN32)
    SetEnvironmentVariableA(kHostVariable, value.c_str());
#else
    setenv(kHostVariable, value.c_str(), 1);
#endif
  }
  ~HostVariable() {
#if defined(_WIN32)
    SetEnvironmentVariableA(kHostVariable, nullptr);
#else
    unsetenv(kHostVariable);
#endif
  }
  HostVariable(const HostVariable&) = delete;
  HostVariable& operator=(const HostVariable&) = delete;
};

#if defined(_WIN32)

using Host = HANDLE;

// Starts a copy of this program as host `number`; null on failure.
Host StartHost(int number) {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  std::string commandLine = std::string("\"") + path + "\"";
  const HostVariable variable(number);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(path, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

// Waits for every host, for at most `patience`; each one's fate as text, an
// empty text for one that exited with status 0.
std::vector<std::string> WaitForHosts(const std::vector<Host>& hosts,
                                      std::chrono::seconds patience) {
  std::vector<std::string> fates(hosts.size());
  const auto milliseconds =
      static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(patience).count());
  const DWORD waited =
      WaitForMultipleObjects(static_cast<DWORD>(hosts.size()), hosts.data(), TRUE, milliseconds);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    DWORD code = 0;
    if (waited == WAIT_TIMEOUT || !GetExitCodeProcess(hosts[i], &code) || code == STILL_ACTIVE) {
      TerminateProcess(hosts[i], 1);
      fates[i] = "did not end within " + std::to_string(patience.count()) + " s";
    } else if (code != 0) {
      fates[i] = ExitStatusText(code);
    }
    CloseHandle(hosts[i]);
  }
  return fates;
}

#else

using Host = pid_t;

// Starts a copy of this program as host `number`; 0 on failure. Under an
// emulator the copy is started through the emulator's command.
Host StartHost(int number) {
  const HostVariable variable(number);
  char name[] = "unload_after_wait_done_host";
  const char* program = "/proc/self/exe";
  std::vector<std::string> words = qz_test::EmulatorCommand();
  std::vector<char*> arguments;
  if (words.empty()) {
    arguments.push_back(name);
  } else {
    std::error_code error;
    words.push_back(std::filesystem::read_symlink(program, error).string());
    if (error) return 0;
    for (std::string& word : words) arguments.push_back(word.data());
    program = arguments.front();
  }
  arguments.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, program, nullptr, nullptr, arguments.data(), environ) != 0) return 0;
  return child;
}

std::string FateOf(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return ExitStatusText(static_cast<unsigned long>(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    return "was killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  }
  return "ended with wait status " + std::to_string(status);
}

// Waits for every host, for at most `patience`; each one's fate as text, an
// empty text for one that exited with status 0. A host still running then is
// killed.
std::vector<std::string> WaitForHosts(const std::vector<Host>& hosts,
                                      std::chrono::seconds patience) {
  std::vector<std::string> fates(hosts.size());
  std::vector<bool> ended(hosts.size(), false);
  std::size_t left = hosts.size();
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    bool reaped = false;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      if (ended[i]) continue;
      int status = 0;
      const pid_t got = waitpid(hosts[i], &status, WNOHANG);
      if (got == 0 || (got < 0 && errno == EINTR)) continue;
      ended[i] = true;
      --left;
      reaped = true;
      fates[i] = got < 0 ? std::string("could not be waited for: ") + std::strerror(errno)
                         : FateOf(status);
    }
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (ended[i]) continue;
    kill(hosts[i], SIGKILL);
    int status = 0;
    waitpid(hosts[i], &status, 0);
    fates[i] = "did not end within " + std::to_string(patience.count()) + " s";
  }
  return fates;
}

#endif

TEST(ModuleUnload, RightAfterItsLightThreadsAreDoneKillsNoHost) {
  ASSERT_FALSE(gHostRan);
  ASSERT_FALSE(qz_test::IsModuleLoaded(QZ_LIBRARY_FILE_NAME))
      << "this program must not link the library";

  const int count = HostCount();
  std::vector<Host> hosts;
  for (int number = 1; number <= count; ++number) {
    const Host host = StartHost(number);
    if (!host) {
      ADD_FAILURE() << "host " << number << " could not be started";
      break;
    }
    hosts.push_back(host);
  }
  // Each host stops after kSeconds; the bound only turns a hang into a failure.
  const std::vector<std::string> fates = WaitForHosts(hosts, qz_test::kPatience);

  int failed = 0;
  for (std::size_t i = 0; i < fates.size(); ++i) {
    if (fates[i].empty()) continue;
    ++failed;
    ADD_FAILURE() << "host " << i + 1 << " " << fates[i];
  }
  EXPECT_EQ(failed, 0) << "of " << hosts.size() << " hosts, each doing up to " << kRounds
                       << " rounds of: load the probe, run " << kThreadsPerRound
                       << " light threads to done, unload at once";
}

}  // namespace
