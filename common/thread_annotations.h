// Lock rules the compiler checks. Built with clang and -Wthread-safety (scripts/test
// thread-safety), every field marked GUARDED_BY(mu) may be touched only with mu held, a
// function marked REQUIRES(mu) may be called only with mu held and one marked EXCLUDES(mu)
// not with mu held; a breach fails that build. With other compilers the macros are empty
// and the types below are the standard ones with other names.
//
//   Mutex, RecursiveMutex  std::mutex (adaptive: it spins briefly before sleeping),
//                          std::recursive_mutex as capabilities.
//   MutexLock              holds a Mutex for its scope, like std::unique_lock: Unlock() and
//                          Lock() let it go and take it again within the scope.
//   MutexPairLock          holds two Mutexes at once, taken without deadlock (std::lock),
//                          for handing state from one object to another of its class.
//   RecursiveMutexLock     holds a RecursiveMutex for its scope.
//   CondVar                std::condition_variable waiting on a Mutex the caller holds.
//
// The analysis looks at one function at a time. A function handed a MutexLock by
// reference cannot be seen to release it through that reference: it names the mutex
// (MutexLock::Unlock(Mutex&)) and is annotated RELEASE(mu). A condition's predicate is
// written as a loop around CondVar::Wait, in the function that holds the lock, rather
// than as a lambda the analysis would check without it.
//
// Threads: each type is as thread-safe as the standard type it wraps; a MutexLock belongs
// to the thread that made it.
#pragma once

#include <pthread.h>

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define OVRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OVRA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) OVRA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY OVRA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) OVRA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) OVRA_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order (checked with -Wthread-safety-beta): this mutex is taken before those named.
#define ACQUIRED_BEFORE(...) OVRA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) OVRA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) OVRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) OVRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) OVRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) OVRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) OVRA_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) OVRA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS OVRA_THREAD_ANNOTATION(no_thread_safety_analysis)

// Spins briefly before it sleeps (glibc's adaptive mutex): the locks two threads share on
// the order path are held for a few hundred nanoseconds, and a waiter that sleeps at once
// pays a futex wait and a wake-up for each, which slows both threads far more than the
// hold itself.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(mu_.native_handle(), &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~Mutex() { pthread_mutex_destroy(mu_.native_handle()); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

  // The standard mutex, for std::lock and CondVar; it escapes the analysis.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  // A thread may take it again while it holds it (the analysis, one function at a time,
  // sees only the outermost hold).
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  std::recursive_mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (locked_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    locked_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    locked_ = true;
  }
  // Unlock() in a function this lock was handed to by reference; mu is the mutex it
  // holds. The analysis cannot tell which mutex a MutexLock parameter holds, so the body
  // is not analysed: the caller's RELEASE(mu) states it.
  void Unlock(Mutex& mu) RELEASE(mu) NO_THREAD_SAFETY_ANALYSIS {
    assert(&mu == &mu_);
    static_cast<void>(mu);
    Unlock();
  }

 private:
  Mutex& mu_;
  bool locked_ = true;
};

class SCOPED_CAPABILITY MutexPairLock {
 public:
  MutexPairLock(Mutex& a, Mutex& b) ACQUIRE(a, b) : a_(a), b_(b) {
    std::lock(a_.native(), b_.native());
  }
  ~MutexPairLock() RELEASE() {
    a_.Unlock();
    b_.Unlock();
  }
  MutexPairLock(const MutexPairLock&) = delete;
  MutexPairLock& operator=(const MutexPairLock&) = delete;

 private:
  Mutex& a_;
  Mutex& b_;
};

class SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~RecursiveMutexLock() RELEASE() { mu_.Unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mu_;
};

class CondVar {
 public:
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  // Releases mu while it waits for a notification (or a spurious wake-up) and holds it
  // again on return.
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.native(), std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // mu stays held: the caller's lock owns it
  }
  // Wait, at most until deadline: std::cv_status::timeout when it passed.
  template <typename Clock, typename Duration>
  std::cv_status WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline)
      REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.native(), std::adopt_lock);
    const std::cv_status status = cv_.wait_until(lock, deadline);
    lock.release();
    return status;
  }

 private:
  std::condition_variable cv_;
};
