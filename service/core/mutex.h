// A mutex the compiler can reason about: clang's thread-safety analysis (-Wthread-safety) checks
// that every member marked GUARDED_BY(m) is touched only with `m` held, and that a function
// marked REQUIRES(m) is called only with it held. Other compilers see plain std::mutex.
//
//   class Table {
//     Mutex mutex_;
//     std::map<…> rows_ GUARDED_BY(mutex_);
//     void dropOldest() REQUIRES(mutex_);
//    public:
//     void add(…) { MutexLock lock(mutex_); rows_…; dropOldest(); }
//   };
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TOLV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOLV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TOLV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TOLV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TOLV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TOLV_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TOLV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TOLV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TOLV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TOLV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TOLV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TOLV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace service {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  /// Takes the mutex when it is free; false (not taken) when another thread holds it.
  bool tryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

/// Holds `mutex` from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  friend class CondVar;
  Mutex& mutex_;
};

/// A condition variable waited on with a MutexLock held. Write the wait as a loop over the
/// condition in the caller, so that the analysis sees the guarded reads under the lock:
///   while (!ready_) cv_.wait(lock);
class CondVar {
 public:
  void wait(MutexLock& lock) {
    std::unique_lock<std::mutex> native(lock.mutex_.mutex_, std::adopt_lock);
    cv_.wait(native);
    native.release();
  }
  template <class Clock, class Duration>
  bool waitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> native(lock.mutex_.mutex_, std::adopt_lock);
    const bool timedOut = cv_.wait_until(native, deadline) == std::cv_status::timeout;
    native.release();
    return !timedOut;
  }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace service
