// SPDX-License-Identifier: Apache-2.0
// A small library that links qzthread and exports plain C functions, so that
// a test program that does not link qzthread can load both at run time,
// drive the library and watch its static objects come and go.
#include <qzthread/lightthread/light_thread.h>

#include <cstdint>

#include "platform/fault_seam.h"
#include "support/light_thread_peer.h"

#if defined(_WIN32)
#define QZ_PROBE_EXPORT extern "C" __declspec(dllexport)
#else
#define QZ_PROBE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Gives the calling thread a partner; true on success.
QZ_PROBE_EXPORT bool qz_probe_adopt() { return QzLightThread::InitializePartner(); }

QZ_PROBE_EXPORT bool qz_probe_has_partner() { return QzLightThread::HasPartner(); }

// Partners in the registry.
QZ_PROBE_EXPORT std::int32_t qz_probe_partner_count() {
  return LightThreadTestPeer::Count(LightThreadTestPeer::Registry());
}

// The calling thread's partner's wake semaphore (its kernel handle on
// Windows), or null when the thread has no partner.
QZ_PROBE_EXPORT void* qz_probe_partner_semaphore() {
  QzLightThread* self = LightThreadTestPeer::Slot();
  return self == nullptr ? nullptr : LightThreadTestPeer::WakeSemaphoreOf(*self);
}

// The library's count of wake semaphores made and not yet closed.
QZ_PROBE_EXPORT long qz_probe_live_semaphores() { return qz::platform::seam::LiveSemaphores(); }

// Arms the testing library's stop at which a thread the library started,
// its procedure returned, is about to leave the library's code: the next such
// thread calls procedure(context) there. The procedure is the caller's own
// code, which stays mapped when this module and the library go. The call is
// kept here; the thread reads it before it makes it, so before the caller can
// have unloaded this module.
QZ_PROBE_EXPORT void qz_probe_stop_next_thread_leaving(void (*procedure)(void*), void* context) {
  static qz::platform::seam::StopCall sCall;
  sCall = qz::platform::seam::StopCall{procedure, context};
  static_cast<void>(qz::platform::seam::StopNextAt(qz::platform::seam::Stop::ThreadLeaves, &sCall));
}

// Starts `count` light threads (1 to 16) whose work returns at once, waits
// until each is done and returns whether every one started and is done. The
// caller may unload the library as soon as this returns: the library's threads
// may then still be on their way out of its code, and that must not matter.
QZ_PROBE_EXPORT bool qz_probe_run_light_threads(int count) {
  constexpr int kMost = 16;
  if (count < 1 || count > kMost) return false;
  QzLightThread threads[kMost];
  bool allStarted = true;
  for (int i = 0; i < count; ++i) allStarted = threads[i].Start() && allStarted;
  bool allDone = true;
  for (int i = 0; i < count; ++i) {
    threads[i].WaitDone();
    allDone = threads[i].IsDone() && allDone;
  }
  return allStarted && allDone;
}
