// The lock wrappers of thread_annotations.h at run time: a MutexLock frees its mutex
// exactly when it says it does, CondVar waits release and retake the caller's mutex, and
// MutexPairLock takes two mutexes in either order without deadlock. (What the annotations
// make the compiler check is shown by the thread-safety build itself.)
#include "thread_annotations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

// True when another thread can take mu now (it lets it go again at once).
bool FreeForOthers(Mutex& mu) {
  return std::async(std::launch::async,
                    [&mu] {
                      if (!mu.native().try_lock()) return false;
                      mu.native().unlock();
                      return true;
                    })
      .get();
}

TEST(MutexLock, HoldsUntilUnlockedAndFreesOnceAtTheEnd) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(FreeForOthers(mu));
    lock.Unlock();
    EXPECT_TRUE(FreeForOthers(mu));
    lock.Lock();
    EXPECT_FALSE(FreeForOthers(mu));
    lock.Unlock(mu);  // the form a function handed the lock uses
    EXPECT_TRUE(FreeForOthers(mu));
  }  // released already: the destructor leaves the mutex alone
  EXPECT_TRUE(FreeForOthers(mu));
  { MutexLock lock(mu); }
  EXPECT_TRUE(FreeForOthers(mu));
}

TEST(CondVar, WaitUntilAPassedDeadlineTimesOutStillHolding) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  EXPECT_EQ(cv.WaitUntil(mu, std::chrono::steady_clock::now() - std::chrono::seconds(1)),
            std::cv_status::timeout);
  EXPECT_FALSE(FreeForOthers(mu));
}

TEST(CondVar, WaitLetsTheNotifierTakeTheMutex) {
  Mutex mu;
  CondVar cv;
  bool ready = false;  // under mu
  MutexLock lock(mu);
  // The notifier needs mu to set ready: a Wait that kept the mutex would never return.
  std::thread notifier([&] {
    MutexLock inner(mu);
    ready = true;
    cv.NotifyAll();
  });
  while (!ready) cv.Wait(mu);
  EXPECT_FALSE(FreeForOthers(mu));
  lock.Unlock();
  notifier.join();
}

TEST(MutexPairLock, HoldsBothAndTakesThemInEitherOrder) {
  Mutex a, b;
  {
    MutexPairLock both(a, b);
    EXPECT_FALSE(FreeForOthers(a));
    EXPECT_FALSE(FreeForOthers(b));
  }
  EXPECT_TRUE(FreeForOthers(a));
  EXPECT_TRUE(FreeForOthers(b));
  // Two threads naming the pair in opposite orders: taken one by one, they would deadlock.
  auto take = [](Mutex& first, Mutex& second) {
    for (int i = 0; i < 20000; ++i) MutexPairLock both(first, second);
  };
  std::thread forward(take, std::ref(a), std::ref(b));
  std::thread backward(take, std::ref(b), std::ref(a));
  forward.join();
  backward.join();
}

}  // namespace
