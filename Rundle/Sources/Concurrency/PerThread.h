#pragma once

// Per-thread objects that a thread may first need when memory has run out.

#include <pthread.h>

#include <memory>
#include <new>
#include <system_error>

namespace Concurrency {

/// One `T` for each thread that asks for it, made on that thread's first `get` and destroyed when
/// the thread ends. The first use of a `thread_local` object with a destructor must register that
/// destructor, and a thread that finds no memory for it ends the whole process; here a first use
/// without memory throws std::bad_alloc to the caller instead, and later uses need no memory.
/// Meant for objects at namespace scope: one lives as long as the threads that use it (it is
/// never taken apart, so threads still running at exit may go on using it).
template <class T>
class PerThread {
 public:
  PerThread() {
    if (const int error = ::pthread_key_create(&key_, &destroy); error != 0) {
      throw std::system_error(error, std::generic_category(), "pthread_key_create");
    }
  }
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  /// This thread's object. Throws std::bad_alloc when it has none yet and none can be made.
  T& get() {
    if (void* held = ::pthread_getspecific(key_)) return *static_cast<T*>(held);
    auto made = std::make_unique<T>();
    if (::pthread_setspecific(key_, made.get()) != 0) throw std::bad_alloc();
    return *made.release();
  }

 private:
  static void destroy(void* held) noexcept { std::default_delete<T>()(static_cast<T*>(held)); }

  pthread_key_t key_{};
};

}  // namespace Concurrency
