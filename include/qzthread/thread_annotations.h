// SPDX-License-Identifier: Apache-2.0
// Lock annotations for Clang's thread-safety analysis.
//
// The library's locks are marked as capabilities and their guards as scoped
// capabilities, so that clang++ -Wthread-safety checks at compile time which
// locks a program holds where. To have your own data checked, name the lock
// that protects it and build with clang++ -Wthread-safety:
//
//   class Account {
//    public:
//     void Deposit(long amount) {
//       QzLightThread::Synchronize hold(mLock);
//       mBalance += amount;  // fine: mLock is held
//     }
//     long Peek() { return mBalance; }  // warning: requires holding mLock
//
//    private:
//     QzLightThread::CriticalSection mLock;
//     long mBalance QZ_GUARDED_BY(mLock) = 0;
//   };
//
// A function that expects its caller to hold a lock says so with
// QZ_REQUIRES(lock), one that takes or gives back a lock for its caller with
// QZ_ACQUIRE(lock) or QZ_RELEASE(lock). A call marked QZ_ASSERT_CAPABILITY
// tells the analysis that the lock is held from there on (the locks'
// AssertHeld, for code that the analysis cannot follow to the Enter that took
// it). QZ_NO_THREAD_SAFETY_ANALYSIS turns
// the checks off for one function whose locking the analysis cannot follow.
// Other compilers ignore the annotations: every macro is empty there.
#pragma once

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define QZ_CAPABILITY(x) __attribute__((capability(x)))
#endif
#if __has_attribute(scoped_lockable)
#define QZ_SCOPED_CAPABILITY __attribute__((scoped_lockable))
#endif
#if __has_attribute(guarded_by)
#define QZ_GUARDED_BY(x) __attribute__((guarded_by(x)))
#endif
#if __has_attribute(pt_guarded_by)
#define QZ_PT_GUARDED_BY(x) __attribute__((pt_guarded_by(x)))
#endif
#if __has_attribute(acquire_capability)
#define QZ_ACQUIRE(...) __attribute__((acquire_capability(__VA_ARGS__)))
#endif
#if __has_attribute(acquire_shared_capability)
#define QZ_ACQUIRE_SHARED(...) __attribute__((acquire_shared_capability(__VA_ARGS__)))
#endif
#if __has_attribute(release_capability)
#define QZ_RELEASE(...) __attribute__((release_capability(__VA_ARGS__)))
#endif
#if __has_attribute(release_shared_capability)
#define QZ_RELEASE_SHARED(...) __attribute__((release_shared_capability(__VA_ARGS__)))
#endif
#if __has_attribute(release_generic_capability)
#define QZ_RELEASE_GENERIC(...) __attribute__((release_generic_capability(__VA_ARGS__)))
#endif
#if __has_attribute(try_acquire_capability)
#define QZ_TRY_ACQUIRE(...) __attribute__((try_acquire_capability(__VA_ARGS__)))
#endif
#if __has_attribute(try_acquire_shared_capability)
#define QZ_TRY_ACQUIRE_SHARED(...) __attribute__((try_acquire_shared_capability(__VA_ARGS__)))
#endif
#if __has_attribute(assert_capability)
#define QZ_ASSERT_CAPABILITY(x) __attribute__((assert_capability(x)))
#endif
#if __has_attribute(requires_capability)
#define QZ_REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))
#endif
#if __has_attribute(requires_shared_capability)
#define QZ_REQUIRES_SHARED(...) __attribute__((requires_shared_capability(__VA_ARGS__)))
#endif
#if __has_attribute(locks_excluded)
#define QZ_EXCLUDES(...) __attribute__((locks_excluded(__VA_ARGS__)))
#endif
#if __has_attribute(lock_returned)
#define QZ_RETURN_CAPABILITY(x) __attribute__((lock_returned(x)))
#endif
#if __has_attribute(no_thread_safety_analysis)
#define QZ_NO_THREAD_SAFETY_ANALYSIS __attribute__((no_thread_safety_analysis))
#endif
#endif

#ifndef QZ_CAPABILITY
#define QZ_CAPABILITY(x)
#endif
#ifndef QZ_SCOPED_CAPABILITY
#define QZ_SCOPED_CAPABILITY
#endif
#ifndef QZ_GUARDED_BY
#define QZ_GUARDED_BY(x)
#endif
#ifndef QZ_PT_GUARDED_BY
#define QZ_PT_GUARDED_BY(x)
#endif
#ifndef QZ_ACQUIRE
#define QZ_ACQUIRE(...)
#endif
#ifndef QZ_ACQUIRE_SHARED
#define QZ_ACQUIRE_SHARED(...)
#endif
#ifndef QZ_RELEASE
#define QZ_RELEASE(...)
#endif
#ifndef QZ_RELEASE_SHARED
#define QZ_RELEASE_SHARED(...)
#endif
#ifndef QZ_RELEASE_GENERIC
#define QZ_RELEASE_GENERIC(...)
#endif
#ifndef QZ_TRY_ACQUIRE
#define QZ_TRY_ACQUIRE(...)
#endif
#ifndef QZ_TRY_ACQUIRE_SHARED
#define QZ_TRY_ACQUIRE_SHARED(...)
#endif
#ifndef QZ_ASSERT_CAPABILITY
#define QZ_ASSERT_CAPABILITY(x)
#endif
#ifndef QZ_REQUIRES
#define QZ_REQUIRES(...)
#endif
#ifndef QZ_REQUIRES_SHARED
#define QZ_REQUIRES_SHARED(...)
#endif
#ifndef QZ_EXCLUDES
#define QZ_EXCLUDES(...)
#endif
#ifndef QZ_RETURN_CAPABILITY
#define QZ_RETURN_CAPABILITY(x)
#endif
#ifndef QZ_NO_THREAD_SAFETY_ANALYSIS
#define QZ_NO_THREAD_SAFETY_ANALYSIS
#endif
